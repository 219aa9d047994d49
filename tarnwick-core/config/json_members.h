// Lenient readers of the untyped documents the configuration code still reads as JSON (profiles
// as users wrote them, before their one decode): a member of the kind wanted, or nothing when it
// is missing or of another kind, so a member a user wrote wrongly is skipped instead of ending the
// build. Header-only.
#pragma once

#include <string>
#include <vector>

#include "tarnwick-core/config/engine_config.h"

namespace tarnwick::config {

// The string member `key` of `object`; empty when `object` is no object or the member is missing
// or not a string.
inline std::string stringAt(const EngineConfig& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The member `key` as a list of strings: one string, or the strings of a list (other items
// skipped); empty otherwise.
inline std::vector<std::string> stringsAt(const EngineConfig& object, const char* key) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  auto it = object.find(key);
  if (it == object.end()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

// The object member `key` of `object`, to patch in place; null when missing or not an object.
inline EngineConfig* objectAt(EngineConfig& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// The list member `key` of `object`, to patch in place; null when missing or not a list.
inline EngineConfig* arrayAt(EngineConfig& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace tarnwick::config
