// The "tun" inbound (Linux): a TUN device whose IP packets the engine's user-space TCP/IP stack
// turns into TCP connections and UDP flows for the router, as every other inbound's. The
// "stack" values "system", "gvisor" and "mixed" all run that same user-space stack. With
// "auto_route" the device takes the traffic of the machine (see auto_route.h) and the engine's
// own outbound sockets carry a routing mark that keeps them out of it. Its "domain_strategy" has
// the router resolve a domain destination (a fake-IP or sniffed name) before the rules run.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/option/inbound.h"
#include "engine/option/route.h"
#include "engine/protocol/registry.h"

namespace engine::protocol::tun {

std::shared_ptr<adapter::Inbound> makeInbound(const option::Inbound& entry, BuildContext& ctx);

// The routing mark the engine's outbound sockets need while `inbounds` holds a TUN inbound with
// "auto_route": the route section's "default_mark", else the engine's own; 0 when none is needed.
uint32_t outboundRoutingMark(const std::vector<option::Inbound>& inbounds,
                             const option::RouteOptions& route);

}  // namespace engine::protocol::tun
