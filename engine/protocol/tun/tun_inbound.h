// The "tun" inbound (Linux): a TUN device whose IP packets the engine's user-space TCP/IP stack
// turns into TCP connections and UDP flows for the router, as every other inbound's. The
// "stack" values "system", "gvisor" and "mixed" all run that same user-space stack. With
// "auto_route" the device takes the traffic of the machine (see auto_route.h) and the engine's
// own outbound sockets carry a routing mark that keeps them out of it.
#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "engine/protocol/registry.h"

namespace engine::protocol::tun {

std::shared_ptr<adapter::Inbound> makeInbound(const nlohmann::json& entry, BuildContext& ctx);

// The routing mark the engine's outbound sockets need while `inbounds` (the configuration's
// "inbounds" array) holds a TUN inbound with "auto_route", given the route section's
// "default_mark"; 0 when none is needed.
uint32_t outboundRoutingMark(const nlohmann::json& inbounds, const nlohmann::json& route);

}  // namespace engine::protocol::tun
