// Name resolution as the dialers and the router see it. The instance installs the system
// resolver; a DNS router with servers, rules and caches can replace it behind this interface.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "engine/adapter/stream.h"
#include "engine/option/domain_strategy.h"

namespace engine::adapter {

// Which address families a lookup returns, and in which order.
enum class DomainStrategy { kAsIs, kPreferIpv4, kPreferIpv6, kIpv4Only, kIpv6Only };

// The configuration's strategy (engine/option/domain_strategy.h), whose values stand in the same
// order.
constexpr DomainStrategy fromOption(option::DomainStrategy s) {
  return static_cast<DomainStrategy>(static_cast<int>(s));
}
static_assert(fromOption(option::DomainStrategy::IPv6Only) == DomainStrategy::kIpv6Only);

class DnsResolver {
 public:
  virtual ~DnsResolver() = default;
  // Addresses of `domain` ordered by `strategy`; throws boost::system::system_error naming the
  // domain when there are none.
  virtual Task<std::vector<boost::asio::ip::address>> lookup(const std::string& domain,
                                                             DomainStrategy strategy) = 0;
};

// Handles DNS queries that the router sends to the DNS side ("hijack-dns", the "dns" outbound).
class DnsHandler {
 public:
  virtual ~DnsHandler() = default;
  virtual Task<void> serveStream(StreamPtr stream) = 0;
  virtual Task<void> servePackets(PacketConnPtr conn) = 0;
};

}  // namespace engine::adapter
