// What is known of one connection as it passes from an inbound through the router to an outbound.
#pragma once

#include <cstdint>
#include <string>

#include "engine/adapter/socksaddr.h"
#include "engine/option/domain_strategy.h"

namespace engine::adapter {

enum class Network { kTcp, kUdp };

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
  // The inbound's own "domain_strategy": a destination domain is resolved with it after the
  // inbound's sniffing and before the rules, as a leading resolve action would; AsIs: not resolved.
  option::DomainStrategy resolveStrategy = option::DomainStrategy::AsIs;
};

}  // namespace engine::adapter
