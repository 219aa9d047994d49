#include "engine/dns/reverse_mapping.h"

namespace engine::dns {

namespace {

// One key for an address however it arrives: IPv4-mapped IPv6 is its IPv4 address.
std::string keyOf(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

}  // namespace

ReverseMapping::ReverseMapping(std::size_t capacity, Clock clock)
    : capacity_(capacity ? capacity : 1024),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void ReverseMapping::record(const Message& answer) {
  if (answer.questions.empty()) return;
  std::string domain = canonicalName(answer.questions.front().name);
  if (domain.empty()) return;
  std::lock_guard lock(mu_);
  auto now = clock_();
  for (const auto& r : answer.answers) {
    auto a = r.address();
    if (!a) continue;
    auto lifetime =
        std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(r.ttl), kMinLifetime);
    std::string key = keyOf(*a);
    auto it = map_.find(key);
    if (it != map_.end()) {
      lru_.erase(it->second.lru);
      map_.erase(it);
    }
    lru_.push_front(key);
    map_.emplace(key, Entry{domain, now + lifetime, lru_.begin()});
    while (map_.size() > capacity_) {
      map_.erase(lru_.back());
      lru_.pop_back();
    }
  }
}

std::optional<std::string> ReverseMapping::lookup(const boost::asio::ip::address& address) {
  std::lock_guard lock(mu_);
  auto it = map_.find(keyOf(address));
  if (it == map_.end()) return std::nullopt;
  if (clock_() >= it->second.expires) {
    lru_.erase(it->second.lru);
    map_.erase(it);
    return std::nullopt;
  }
  return it->second.domain;
}

}  // namespace engine::dns
