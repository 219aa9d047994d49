#include "app/features/stats/model/stats_entity.h"

#include "app/core/logger/logger.h"

namespace app::features::stats {

std::string StatsEntity::toString() const {
  return "StatsEntity(uplink: " + std::to_string(uplink) +
         ", downlink: " + std::to_string(downlink) +
         ", uplinkTotal: " + std::to_string(uplinkTotal) +
         ", downlinkTotal: " + std::to_string(downlinkTotal) + ")";
}

core::model::PresentationPair StatsUnexpectedFailure::present(
    const core::model::Translations& t) const {
  if (auto v = t["failure.unexpected"]) {
    if (auto* s = std::get_if<std::string>(&*v)) return {*s, std::nullopt};
  }
  return {"failure.unexpected", std::nullopt};
}

std::string StatsUnexpectedFailure::toString() const {
  return "StatsFailure.unexpected(error: " +
         (error() ? core::logger::describeError(error()) : std::string("null")) +
         ", stackTrace: " + stackTrace().value_or("null") + ")";
}

}  // namespace app::features::stats
