#include "app/singbox/singbox_stats.h"

#include <functional>

namespace app::singbox {

nlohmann::ordered_json SingboxStats::toJson() const {
  return {{"connections-in", connectionsIn},
          {"connections-out", connectionsOut},
          {"uplink", uplink},
          {"downlink", downlink},
          {"uplink-total", uplinkTotal},
          {"downlink-total", downlinkTotal}};
}

std::string SingboxStats::toString() const {
  return "SingboxStats(connectionsIn: " + std::to_string(connectionsIn) +
         ", connectionsOut: " + std::to_string(connectionsOut) +
         ", uplink: " + std::to_string(uplink) + ", downlink: " + std::to_string(downlink) +
         ", uplinkTotal: " + std::to_string(uplinkTotal) +
         ", downlinkTotal: " + std::to_string(downlinkTotal) + ")";
}

std::size_t SingboxStats::hash() const {
  std::size_t h = 0;
  for (auto v : {connectionsIn, connectionsOut, uplink, downlink, uplinkTotal, downlinkTotal}) {
    h = h * 31 + std::hash<std::int64_t>()(v);
  }
  return h;
}

}  // namespace app::singbox
