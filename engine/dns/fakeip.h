// Fake-IP pools: each new domain gets the next address of an IPv4 and/or IPv6 range, so a
// connection to that address can be traced back to the domain the client asked for. When a pool
// wraps around, the oldest mapping is dropped. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace engine::dns {

class FakeIpPool {
 public:
  // Prefixes such as "198.18.0.0/15" and "fc00::/18" (either may be empty). Throws
  // std::invalid_argument on a malformed prefix or when both are empty.
  FakeIpPool(const std::string& inet4Range, const std::string& inet6Range);

  // The domain's address in the family (the same one again for a known domain).
  std::optional<boost::asio::ip::address> allocate(const std::string& domain, bool v6);
  // The domain behind a fake address; nullopt for other addresses.
  std::optional<std::string> lookup(const boost::asio::ip::address& a) const;
  bool contains(const boost::asio::ip::address& a) const;

 private:
  struct Family {
    std::map<uint64_t, std::string> byIndex;
    std::unordered_map<std::string, uint64_t> byDomain;
    uint64_t next = 0;
  };
  boost::asio::ip::address at(bool v6, uint64_t index) const;
  std::optional<std::pair<bool, uint64_t>> indexOf(const boost::asio::ip::address& a) const;

  mutable std::mutex mu_;
  uint32_t v4Base_ = 0;
  uint64_t v4Size_ = 0;
  boost::asio::ip::address_v6::bytes_type v6Base_{};
  uint64_t v6Size_ = 0;
  Family f4_, f6_;
};

}  // namespace engine::dns
