// The dialer behind every outbound that connects by itself: resolves names with the instance's
// resolver and domain strategy, binds to an interface or address, sets the routing mark, and
// connects within the connect time-out. With "detour" it dials through another outbound instead.
// With "tcp_fast_open" its TCP connections ask the kernel for TCP Fast Open: the connect returns
// at once and the first write goes out in the SYN when the kernel holds the server's cookie
// (else after a normal handshake, fetching one); connect errors then show on that first write.
// With "domain_resolver" names are asked of that DNS server (its "strategy" before the older
// "domain_strategy"), also before a detour, which then gets the address; with "udp_fragment"
// its UDP sockets let the kernel fragment datagrams larger than the path takes. The TCP
// keep-alive members set the sockets' probes; "bind_address_no_port" leaves the source port of a
// socket bound to a source address to the connect, so many connections share one address.
// "fallback_delay" races the two address families when the strategy prefers one of them.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/adapter/dialer.h"
#include "engine/adapter/dns.h"
#include "engine/protocol/registry.h"

namespace engine::protocol {

struct DialerSettings {
  std::string detour;
  std::string bindInterface;
  std::string bindAddress4, bindAddress6;
  uint32_t routingMark = 0;
  std::chrono::milliseconds connectTimeout{0};  // 0: the instance's default
  adapter::DomainStrategy strategy = adapter::DomainStrategy::kAsIs;
  bool tcpFastOpen = false;
  bool bindAddressNoPort = false;
  // TCP keep-alive: off when disabled; on with these times when one is set; else the system's.
  bool disableKeepAlive = false;
  std::chrono::seconds keepAliveIdle{0}, keepAliveInterval{0};
  bool udpFragment = false;
  std::string resolverServer;  // "domain_resolver": the DNS server tag; empty: the DNS rules
  // With a strategy that prefers one family ("prefer_ipv4", "prefer_ipv6") and a name that has
  // addresses of both: how long the preferred family's connect runs alone before the other
  // family's starts beside it (fast fallback); the first to connect wins. Zero: one address
  // after the other.
  std::chrono::milliseconds fallbackDelay{0};

  static DialerSettings fromOptions(const option::DialerOptions& options);
};

// The resolvers an instance's entries name with "domain_resolver", made once per server,
// strategy and tuning and kept for the life of the instance (outbounds hold plain pointers to
// them).
class DomainResolvers {
 public:
  // A resolver asking `server` of `inner` (empty: inner's rules) with `strategy` where the caller
  // asks "as is" and `tuning` (its time limit, cache, TTL and client subnet) where it gives none;
  // `inner` itself when all are unset.
  adapter::DnsResolver* get(adapter::DnsResolver* inner, const std::string& server,
                            adapter::DomainStrategy strategy,
                            const adapter::LookupTuning& tuning = {});

 private:
  std::mutex mu_;
  std::deque<std::unique_ptr<adapter::DnsResolver>> made_;
};

// The dialers without a detour an instance's entries dial through, one per distinct settings:
// they keep no state of their own, and the many servers of a subscription, which dial alike,
// share one instead of holding a copy each. Kept for the life of the instance.
class SharedDialers {
 public:
  // The dialer of `settings` asking `resolver`, made on the first request for them.
  adapter::DialerPtr get(const DialerSettings& settings, adapter::DnsResolver* resolver,
                         BuildContext& ctx);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, adapter::DialerPtr> made_;
};

// The resolver for the names an entry with these dialer fields dials: the context's, through the
// DNS server "domain_resolver" names (or the route's "default_domain_resolver"), with its
// members' tuning. Throws std::invalid_argument on a client subnet that is no address or prefix.
adapter::DnsResolver* resolverFor(const option::DialerOptions& options, BuildContext& ctx);

using adapter::dialerKeys;
using adapter::tcpDialerKeys;

// Builds the dialer for an entry in `ctx` (what BuildContext::makeDialer does).
adapter::DialerPtr makeDialer(const option::DialerOptions& options, BuildContext& ctx);
// Sets ctx.makeDialer to build dialers in `ctx` itself.
void installDialers(BuildContext& ctx);

// The system resolver (getaddrinfo through Asio), ordering addresses by the strategy.
class SystemResolver final : public adapter::DnsResolver {
 public:
  explicit SystemResolver(boost::asio::any_io_executor ex) : ex_(ex) {}
  adapter::Task<std::vector<boost::asio::ip::address>> lookup(
      const std::string& domain, adapter::DomainStrategy strategy) override;

 private:
  boost::asio::any_io_executor ex_;
};

// Orders or filters `addrs` by `strategy`.
std::vector<boost::asio::ip::address> applyStrategy(std::vector<boost::asio::ip::address> addrs,
                                                    adapter::DomainStrategy strategy);

}  // namespace engine::protocol
