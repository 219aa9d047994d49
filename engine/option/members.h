// Which members an entry sets, read from its encoding: the encoder leaves out every member at its
// default, so the keys of an encoded object are exactly the members the document set. Runtime
// parts use it to refuse what they do not run instead of ignoring it.
#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace engine::option {

using KeySet = std::set<std::string, std::less<>>;

// Throws std::runtime_error("not supported: <prefix><key>") for the first key of `encoded` that is
// not in `used` ("type" and "tag" always pass). `prefix` locates the entry, e.g. "route.rules[2].".
inline void refuseUnusedMembers(const nlohmann::ordered_json& encoded, const KeySet& used,
                                std::string_view prefix = {}) {
  if (!encoded.is_object()) return;
  for (const auto& [key, value] : encoded.items()) {
    if (key == "type" || key == "tag" || used.contains(key)) continue;
    throw std::runtime_error("not supported: " + std::string(prefix) + key);
  }
}

}  // namespace engine::option
