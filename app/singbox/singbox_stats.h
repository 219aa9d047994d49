// The traffic figures of one reading of the core, taken unchanged: connection counts, the bytes
// moved since the core's previous refresh (`uplink`, `downlink`) and since the engine started
// (the totals). The zero record stands for a reading without figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace app::singbox {

struct SingboxStats {
  std::int64_t connectionsIn = 0;
  std::int64_t connectionsOut = 0;
  std::int64_t uplink = 0;
  std::int64_t downlink = 0;
  std::int64_t uplinkTotal = 0;
  std::int64_t downlinkTotal = 0;

  bool operator==(const SingboxStats&) const = default;

  // {"connections-in": .., "connections-out": .., "uplink": .., "downlink": ..,
  //  "uplink-total": .., "downlink-total": ..}
  nlohmann::ordered_json toJson() const;
  // "SingboxStats(connectionsIn: 0, connectionsOut: 0, ...)".
  std::string toString() const;
  std::size_t hash() const;
};

}  // namespace app::singbox

template <>
struct std::hash<app::singbox::SingboxStats> {
  std::size_t operator()(const app::singbox::SingboxStats& s) const { return s.hash(); }
};
