#include "engine/urltest/history_store.h"

namespace engine::urltest {

std::optional<History> HistoryStore::load(const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(tag);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void HistoryStore::store(const std::string& tag, History h) {
  std::lock_guard lock(mu_);
  entries_[tag] = h;
}

void HistoryStore::remove(const std::string& tag) {
  std::lock_guard lock(mu_);
  entries_.erase(tag);
}

void HistoryStore::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace engine::urltest
