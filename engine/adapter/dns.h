// Name resolution as the dialers and the router see it. The instance installs the system
// resolver; a DNS router with servers, rules and caches can replace it behind this interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/adapter/metadata.h"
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

// How one asker's lookups shape the answers they get (the members of an entry's
// "domain_resolver"): each query's time limit (zero: the resolver's own), no cached answer, the
// lifetime the answers are kept for in place of their own TTLs, and an EDNS client-subnet option
// sent with each query ("1.2.3.0/24", a bare address; empty: the server's or the section's), and
// no stale answer of the optimistic cache.
struct LookupTuning {
  std::chrono::milliseconds timeout{};
  bool disableCache = false;
  std::optional<uint32_t> rewriteTtl;
  std::string clientSubnet;
  bool noStale = false;  // no stale answer from the optimistic cache
  bool operator==(const LookupTuning&) const = default;
};

class DnsResolver {
 public:
  virtual ~DnsResolver() = default;
  // Addresses of `domain` ordered by `strategy`; throws boost::system::system_error naming the
  // domain when there are none.
  virtual Task<std::vector<boost::asio::ip::address>> lookup(const std::string& domain,
                                                             DomainStrategy strategy) = 0;
  // The same lookup asked of the DNS server tagged `server` without the DNS rules (a route rule's
  // "resolve" action names one), each query given up after `timeout` (zero: the resolver's own
  // time limit). An empty tag, or a resolver that has no named servers, answers as lookup()
  // does, with its own time limit.
  virtual Task<std::vector<boost::asio::ip::address>> lookupWith(
      const std::string& server, const std::string& domain, DomainStrategy strategy,
      std::chrono::milliseconds timeout = {}) {
    (void)server, (void)timeout;
    return lookup(domain, strategy);
  }
  // lookupWith() tuned as `tuning` says; a resolver without a cache or servers of its own
  // takes only the time limit.
  virtual Task<std::vector<boost::asio::ip::address>> lookupTuned(const std::string& server,
                                                                  const std::string& domain,
                                                                  DomainStrategy strategy,
                                                                  const LookupTuning& tuning) {
    return lookupWith(server, domain, strategy, tuning.timeout);
  }
};

// Sends datagrams back to the clients of one inbound socket. Safe from any of the instance's
// threads; a datagram the socket cannot take (closed, or its buffer full and the retry failing)
// is dropped, as UDP may.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  virtual void sendTo(std::string_view datagram,
                      const boost::asio::ip::udp::endpoint& to) noexcept = 0;
};

// One client of an inbound socket: where its answers go.
struct DatagramPeer {
  std::shared_ptr<DatagramSink> sink;
  boost::asio::ip::udp::endpoint endpoint;
  void send(std::string_view datagram) const noexcept { sink->sendTo(datagram, endpoint); }
};

// Handles DNS queries that the router sends to the DNS side ("hijack-dns", the "dns" outbound).
// `owner` is the program and user behind the client's socket: looked up by the router before it
// hands a connection over when needsProcess() says the DNS side's rules ask for it; none
// otherwise, or when it was not found.
class DnsHandler {
 public:
  virtual ~DnsHandler() = default;
  virtual bool needsProcess() const { return false; }
  virtual Task<void> serveStream(StreamPtr stream, std::optional<ProcessInfo> owner) = 0;
  virtual Task<void> servePackets(PacketConnPtr conn, std::optional<ProcessInfo> owner) = 0;
  // One query datagram of a flow the router handed over to the DNS side whole
  // (PacketConn::handOverToDns). Its answer, if there is one, goes to `peer`: before this
  // returns when it is at hand (cache, rules), otherwise from the thread that received the
  // server's answer or saw the failure. `ex` is where the caller runs: the exchange with the
  // server starts there, and prefers a server connection that runs there too. Keeps no
  // reference to `query`.
  virtual void answerDatagram(std::string_view query, const DatagramPeer& peer,
                              const std::optional<ProcessInfo>& owner,
                              const boost::asio::any_io_executor& ex) = 0;
};

}  // namespace engine::adapter
