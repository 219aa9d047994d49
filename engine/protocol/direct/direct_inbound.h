// The "direct" inbound: accepts plain TCP connections and UDP datagrams on its port and hands
// them to the router with the destination set by "override_address"/"override_port" (the DNS
// inbound is one of these, routed to the DNS side by a hijack-dns rule). Without an override the
// destination is the inbound itself: only what the rules hand to the DNS side is served, anything
// else the router refuses as a loop. Each UDP client address is one flow.
#pragma once

#include <memory>

#include "engine/protocol/registry.h"

namespace engine::protocol::direct {

std::shared_ptr<adapter::Inbound> makeInbound(const option::Inbound& entry, BuildContext& ctx);

// The members of the entry makeInbound runs.
const std::set<std::string, std::less<>>& inboundKeys();

}  // namespace engine::protocol::direct
