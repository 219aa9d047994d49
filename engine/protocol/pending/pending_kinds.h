// Outbound kinds the configuration model decodes but this engine cannot run yet. Each is
// registered with a factory that fails, so starting an instance that uses one stops with a
// message naming the protocol instead of silently dropping the outbound.
#pragma once

#include "engine/protocol/registry.h"

namespace engine::protocol::pending {

// The types: wireguard, hysteria, hysteria2, tuic, naive, ssh, shadowtls, tor, anytls.
const std::vector<std::string>& pendingOutboundTypes();
void registerPendingKinds(Registry& registry);

}  // namespace engine::protocol::pending
