// Which members an entry sets: the encoder leaves out every member at its default, so the keys of
// an encoded object (or option::setMembers, which finds them without encoding) are exactly the
// members the document set. Runtime
// parts use it to refuse what they do not run instead of ignoring it.
#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine::option {

using KeySet = std::set<std::string, std::less<>>;

// Throws std::runtime_error("not supported: <prefix><key>") when `key` (a member an entry sets, as
// option::setMembers gives them) is not in `used` ("type" and "tag" always pass). `prefix`
// locates the entry, e.g. "route.rules[2].". The list form stops at the first such key.
inline void refuseUnusedMember(std::string_view key, const KeySet& used,
                               std::string_view prefix = {}) {
  if (key == "type" || key == "tag" || used.contains(key)) return;
  throw std::runtime_error("not supported: " + std::string(prefix) + std::string(key));
}

inline void refuseUnusedMembers(const std::vector<std::string_view>& keys, const KeySet& used,
                                std::string_view prefix = {}) {
  for (std::string_view key : keys) refuseUnusedMember(key, used, prefix);
}

// The same for the keys of an encoded object.
inline void refuseUnusedMembers(const nlohmann::ordered_json& encoded, const KeySet& used,
                                std::string_view prefix = {}) {
  if (!encoded.is_object()) return;
  for (const auto& [key, value] : encoded.items()) {
    if (key == "type" || key == "tag" || used.contains(key)) continue;
    throw std::runtime_error("not supported: " + std::string(prefix) + key);
  }
}

}  // namespace engine::option
