// The URL-test history of one engine instance: the last successful test of each outbound, by tag.
// Shared by the instance's own URL-test groups, the core's URL tests and the snapshots, so every
// operation is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwick::viruz {

struct UrlTestResult {
  std::chrono::system_clock::time_point time;
  uint16_t delay_ms = 0;
};

class UrlTestHistory {
 public:
  std::optional<UrlTestResult> Load(const std::string& tag) const {
    std::lock_guard lock(mu_);
    auto it = results_.find(tag);
    if (it == results_.end()) return std::nullopt;
    return it->second;
  }
  void Store(const std::string& tag, UrlTestResult result) {
    std::lock_guard lock(mu_);
    results_[tag] = result;
  }
  void Delete(const std::string& tag) {
    std::lock_guard lock(mu_);
    results_.erase(tag);
  }
  // Closing forgets every result; the store stays usable for late writers.
  void Close() {
    std::lock_guard lock(mu_);
    results_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, UrlTestResult> results_;
};

}  // namespace tarnwick::viruz
