// The URL-test history of one engine instance: the last successful test of each outbound, by tag.
// The instance owns it and shares it with its own URL-test groups, the core's URL tests and the
// snapshots, so every operation must be safe from any thread.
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
  virtual ~UrlTestHistory() = default;
  virtual std::optional<UrlTestResult> Load(const std::string& tag) const = 0;
  virtual void Store(const std::string& tag, UrlTestResult result) = 0;
  virtual void Delete(const std::string& tag) = 0;
  // Closing forgets every result; the store stays usable for late writers.
  virtual void Close() = 0;
};

// A history kept in memory.
class MemoryUrlTestHistory : public UrlTestHistory {
 public:
  std::optional<UrlTestResult> Load(const std::string& tag) const override {
    std::lock_guard lock(mu_);
    auto it = results_.find(tag);
    if (it == results_.end()) return std::nullopt;
    return it->second;
  }
  void Store(const std::string& tag, UrlTestResult result) override {
    std::lock_guard lock(mu_);
    results_[tag] = result;
  }
  void Delete(const std::string& tag) override {
    std::lock_guard lock(mu_);
    results_.erase(tag);
  }
  void Close() override {
    std::lock_guard lock(mu_);
    results_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, UrlTestResult> results_;
};

}  // namespace tarnwick::viruz
