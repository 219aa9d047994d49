// The kinds of DNS server the router runs, named by a typed entry's "type" or an address's
// scheme: for each, the members a typed entry of the kind may set and how its server is built.
// One table (server_kinds.cpp); a new kind is one line in it. A kind that is known but cannot
// run on this platform ("dhcp") is refused by name. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/adapter/clock.h"
#include "engine/adapter/dns.h"
#include "engine/dns/fakeip.h"
#include "engine/dns/transport.h"
#include "engine/option/dns.h"
#include "engine/option/members.h"

namespace engine::dns {

// One server entry as its kind's builder reads it, in either form (typed or address).
struct ServerEntry {
  const option::DnsServer& entry;
  std::string path;    // "dns.servers[i]": errors name the entry by it
  std::string host{};  // the server's host and port (0: the kind's default), the DoH path
  uint16_t port = 0;
  std::string dohPath{};
  // The remote server at the entry's host and port (`defaultPort` without one), with its dialer
  // and its own name's resolver; throws when the entry names no host.
  std::function<RemoteServer(uint16_t defaultPort)> remote{};
  adapter::DnsResolver* system = nullptr;  // for "local"; null: none on this instance
  const adapter::Clock* timers = nullptr;  // idle time of kept-open connections
  std::string fakeIp4{}, fakeIp6{};        // the older global "fakeip" object's ranges
};

// What a builder makes: the transport that answers the server's queries, or the fake-IP pool.
struct BuiltServer {
  TransportPtr transport;
  std::shared_ptr<FakeIpPool> fakeip;
};

struct ServerKind {
  std::string_view type;
  const option::KeySet& keys;  // the members of a typed entry of this kind it runs
  // Null for a kind refused on this platform. Throws std::runtime_error naming the entry's path.
  BuiltServer (*build)(const ServerEntry& entry);
};

// The kind named `type`. Throws std::runtime_error naming `path` for a kind refused on this
// platform or one not known at all.
const ServerKind& serverKind(std::string_view type, const std::string& path);

// The members a server entry of the address form may set, whatever its scheme.
const option::KeySet& addressFormKeys();

}  // namespace engine::dns
