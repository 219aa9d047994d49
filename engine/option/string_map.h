// A JSON object with free-form keys (HTTP headers, hosts, torrc entries), kept in the document's
// member order. Lookups are linear: these maps hold a handful of entries.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::option {

template <class V>
struct StringMap {
  std::vector<std::pair<std::string, V>> entries;

  bool empty() const { return entries.empty(); }
  std::size_t size() const { return entries.size(); }
  const V* find(std::string_view key) const {
    for (const auto& [k, v] : entries)
      if (k == key) return &v;
    return nullptr;
  }
  // Replaces the value of `key` in place, or appends it at the end.
  void set(std::string key, V value) {
    for (auto& [k, v] : entries)
      if (k == key) {
        v = std::move(value);
        return;
      }
    entries.emplace_back(std::move(key), std::move(value));
  }
  bool operator==(const StringMap&) const = default;
};

}  // namespace engine::option
