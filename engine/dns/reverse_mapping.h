// The "reverse_mapping" table: the real addresses the DNS side answered, each with the name the
// client asked for, so a later connection to such an address can be routed by that name (the
// address itself is still what is dialled). Entries live as long as their records' TTL (at
// least kMinLifetime, since clients connect after they got the answer) and the least recently
// answered go beyond the capacity. Time comes from an injectable clock. Thread-safe.
#pragma once

#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/wire/dns_message.h"
#include "engine/dns/cache.h"

namespace engine::dns {

class ReverseMapping {
 public:
  static constexpr std::chrono::seconds kMinLifetime{60};

  explicit ReverseMapping(std::size_t capacity = 1024, Clock clock = nullptr);
  // Remembers the A and AAAA records of `answer` under the name of its question.
  void record(const Message& answer);
  // The name an address was last answered for; nullopt when unknown or expired.
  std::optional<std::string> lookup(const boost::asio::ip::address& address);

 private:
  struct Entry {
    std::string domain;
    std::chrono::steady_clock::time_point expires;
    std::list<std::string>::iterator lru;
  };
  std::size_t capacity_;
  Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> map_;  // by address text
  std::list<std::string> lru_;                  // most recent first
};

}  // namespace engine::dns
