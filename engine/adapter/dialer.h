// Opens streams and datagram connections towards a destination. Outbounds are dialers; dialer
// options (detour, bind interface, time-out, domain strategy) wrap one dialer in another.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "engine/adapter/metadata.h"
#include "engine/adapter/stream.h"

namespace engine::adapter {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Connects a byte stream to `destination`; `metadata` describes the connection being carried.
  virtual Task<StreamPtr> dialTcp(const Socksaddr& destination, const Metadata& metadata) = 0;
  // Opens a datagram connection for the flow described by `metadata`.
  virtual Task<PacketConnPtr> listenPacket(const Socksaddr& destination,
                                           const Metadata& metadata) = 0;
};

using DialerPtr = std::shared_ptr<Dialer>;

// The dialer members of an entry (JSON keys) the engine's dialer runs; kinds that dial add them
// to the members they run, and any other dialer member an entry sets is refused.
inline const std::set<std::string, std::less<>>& dialerKeys() {
  static const std::set<std::string, std::less<>> keys{
      "detour",       "bind_interface",  "inet4_bind_address", "inet6_bind_address",
      "routing_mark", "connect_timeout", "domain_strategy",    "domain_resolver",
      "udp_fragment", "fallback_delay"};
  return keys;
}

// The dialer members of a kind that opens TCP connections with the engine's dialer: the above and
// the TCP ones (which a kind sending only datagrams refuses).
inline const std::set<std::string, std::less<>>& tcpDialerKeys() {
  static const std::set<std::string, std::less<>> keys = [] {
    auto k = dialerKeys();
    k.insert({"tcp_fast_open", "bind_address_no_port", "disable_tcp_keep_alive", "tcp_keep_alive",
              "tcp_keep_alive_interval"});
    return k;
  }();
  return keys;
}

}  // namespace engine::adapter
