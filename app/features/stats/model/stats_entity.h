// The traffic figures the stats views show: the current upload and download rates in bytes per
// second and the totals since the engine started (carried for equality, shown nowhere), and the
// one failure of the stats stream. Immutable values with value equality.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/core/model/failures.h"

namespace app::features::stats {

struct StatsEntity {
  std::int64_t uplink = 0;
  std::int64_t downlink = 0;
  std::int64_t uplinkTotal = 0;
  std::int64_t downlinkTotal = 0;

  static StatsEntity empty() { return {}; }
  bool operator==(const StatsEntity&) const = default;
  // "StatsEntity(uplink: 1, downlink: 2, uplinkTotal: 3, downlinkTotal: 4)".
  std::string toString() const;
};

class StatsFailure : public virtual core::model::Failure {
 public:
  virtual std::string toString() const = 0;
};

class StatsUnexpectedFailure final : public StatsFailure, public core::model::UnexpectedFailure {
 public:
  using core::model::UnexpectedFailure::UnexpectedFailure;
  // No message; the type "Unexpected Error".
  core::model::PresentationPair present(const core::model::Translations& t) const override;
  // "StatsFailure.unexpected(error: <error>, stackTrace: <trace>)".
  std::string toString() const override;
  bool operator==(const StatsUnexpectedFailure& o) const {
    return error() == o.error() && stackTrace() == o.stackTrace();
  }
};

using StatsFailurePtr = std::shared_ptr<const StatsFailure>;

}  // namespace app::features::stats
