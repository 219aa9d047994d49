/*
 * Mirrors two in-memory maps to one JSON document, with a single mutex guarding both. load()
 * refills the maps from disk, lookups answer from memory alone, and a store changes one entry,
 * then rewrites the whole document through saveLocked(). Call load() before the first store:
 * otherwise the maps are still empty and the rewrite drops what the file held.
 */
#include "engine/cache/cache_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/nesting_limit.h"

namespace engine::cache {

CacheFile::CacheFile(std::string path, bool storeSelected)
    : path_(std::move(path)), storeSelected_(storeSelected) {}

std::string CacheFile::load() {
  std::lock_guard lock(mu_);
  selected_.clear();
  expand_.clear();
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return {};
  std::ifstream in(path_, std::ios::binary);
  if (!in) return "cache file " + path_ + ": " + std::strerror(errno);
  std::stringstream ss;
  ss << in.rdbuf();
  // An empty file counts as an empty cache; the parser would throw on it.
  if (ss.str().empty()) return {};
  if (!base::jsonNestingWithin(ss.str())) {
    return "cache file " + path_ + ": " + base::nestingTooDeepMessage();
  }
  try {
    auto doc = nlohmann::json::parse(ss.str());
    if (doc.contains("selected")) {
      for (auto it = doc["selected"].begin(); it != doc["selected"].end(); ++it)
        selected_[it.key()] = it.value().get<std::string>();
    }
    if (doc.contains("expand")) {
      for (auto it = doc["expand"].begin(); it != doc["expand"].end(); ++it)
        expand_[it.key()] = it.value().get<bool>();
    }
  } catch (const std::exception& e) {
    // A bad value can throw midway: {"selected":{"a":"x","b":1}} stores a, then fails on b.
    // Clearing both maps keeps half a file from being used.
    selected_.clear();
    expand_.clear();
    return "cache file " + path_ + " is malformed: " + e.what();
  }
  return {};
}

std::optional<std::string> CacheFile::loadSelected(const std::string& group) const {
  std::lock_guard lock(mu_);
  auto it = selected_.find(group);
  if (it == selected_.end()) return std::nullopt;
  return it->second;
}

void CacheFile::storeSelected(const std::string& group, const std::string& member) {
  std::lock_guard lock(mu_);
  if (!storeSelected_) return;
  selected_[group] = member;
  // The map changes first, so after a failed write the next successful store of either kind also
  // writes this entry.
  saveLocked();
}

std::optional<bool> CacheFile::loadExpand(const std::string& group) const {
  std::lock_guard lock(mu_);
  auto it = expand_.find(group);
  if (it == expand_.end()) return std::nullopt;
  return it->second;
}

void CacheFile::storeExpand(const std::string& group, bool expand) {
  std::lock_guard lock(mu_);
  expand_[group] = expand;
  saveLocked();
}

// The caller must hold mu_; it is not recursive, so locking again here would deadlock.
void CacheFile::saveLocked() {
  nlohmann::ordered_json doc;
  // Set up front so that an empty map is written as {} and not left out.
  doc["selected"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : selected_) doc["selected"][k] = v;
  doc["expand"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : expand_) doc["expand"][k] = v;
  base::throwOnFileError(
      base::writeFileAtomically(path_, doc.dump(2), {.mode = 0600, .parentMode = 0777}));
}

}  // namespace engine::cache
