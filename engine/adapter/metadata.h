// What is known of one connection as it passes from an inbound through the router to an outbound.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/wire/socksaddr.h"
#include "engine/option/domain_strategy.h"

namespace engine::adapter {

enum class Network { kTcp, kUdp };

// The local program and user behind a connection's client socket.
struct ProcessInfo {
  std::string path;  // the program's executable; empty when its process cannot be seen
  std::string name;  // the last component of `path`
  std::optional<std::uint32_t> userId;
  std::string userName;  // empty when the user has no name
};

struct Metadata {
  std::string inbound;      // tag of the inbound that accepted the connection
  std::string inboundType;  // "mixed", "direct", "tun", ...
  Network network = Network::kTcp;
  Socksaddr source;
  Socksaddr destination;
  std::string protocol;     // sniffed protocol: "http", "tls", "quic", "dns", ...
  std::string sniffedHost;  // host name a sniffer found (TLS server name, HTTP Host)
  std::string user;         // authenticated user of the inbound, if any
  std::string outbound;     // tag of the outbound the router chose
  std::string rule;         // text of the rule that matched, for the connection list
  // The inbound's own "sniff" / "sniff_override_destination": sniff before the rules run.
  bool sniff = false;
  bool sniffOverrideDestination = false;
  // The inbound's "sniff_timeout": how long that sniff waits for the client's first bytes; zero
  // keeps the sniff action's default.
  std::chrono::milliseconds sniffTimeout{0};
  // The inbound's own "domain_strategy": a destination domain is resolved with it after the
  // inbound's sniffing and before the rules, as a leading resolve action would; AsIs: not resolved.
  option::DomainStrategy resolveStrategy = option::DomainStrategy::AsIs;
  // The source is the TCP control connection of a UDP association: its owner is looked up there.
  bool sourceIsControlConnection = false;
  // Filled by the router once a rule asks for the program or user (`processSearched` then set);
  // nullopt when the owner was not found.
  std::optional<ProcessInfo> process;
  bool processSearched = false;
};

}  // namespace engine::adapter
