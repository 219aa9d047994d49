// The URL-test history: per outbound tag, the time of its last successful test and the delay
// in milliseconds. Shared by the URL-test groups, the API and the core; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace engine::urltest {

struct History {
  std::chrono::system_clock::time_point time;
  uint16_t delay = 0;  // milliseconds
};

class HistoryStore {
 public:
  std::optional<History> load(const std::string& tag) const;
  void store(const std::string& tag, History history);
  void remove(const std::string& tag);
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, History> entries_;
};

}  // namespace engine::urltest
