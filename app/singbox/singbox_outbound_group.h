// One group of outbounds as the core reports it, with its members in the core's order. Immutable
// values with value equality; the JSON writers serve only for writing a record out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/singbox/proxy_type.h"

namespace app::singbox {

struct SingboxOutboundGroupItem {
  std::string tag;
  ProxyType type = ProxyType::unknown;
  std::int64_t urlTestDelay = 0;  // milliseconds; 0 when not tested

  bool operator==(const SingboxOutboundGroupItem&) const = default;
  // {"tag": .., "type": .., "url-test-delay": ..}
  nlohmann::ordered_json toJson() const;
  std::string toString() const;
  std::size_t hash() const;
};

struct SingboxOutboundGroup {
  std::string tag;
  ProxyType type = ProxyType::unknown;
  std::string selected;  // the member in use; empty when the core names none
  std::vector<SingboxOutboundGroupItem> items;

  bool operator==(const SingboxOutboundGroup&) const = default;
  // {"tag": .., "type": .., "selected": .., "items": [..]}
  nlohmann::ordered_json toJson() const;
  std::string toString() const;
  std::size_t hash() const;
};

}  // namespace app::singbox

template <>
struct std::hash<app::singbox::SingboxOutboundGroupItem> {
  std::size_t operator()(const app::singbox::SingboxOutboundGroupItem& i) const { return i.hash(); }
};
template <>
struct std::hash<app::singbox::SingboxOutboundGroup> {
  std::size_t operator()(const app::singbox::SingboxOutboundGroup& g) const { return g.hash(); }
};
