// The WARP WireGuard outbound: a WARP account's WireGuard settings turned into one engine outbound
// of type "wireguard" (tag "WARP") that tunnels through the WARP service.
#pragma once

#include <cstdint>
#include <string>

#include "engine/option/outbound.h"
#include "tarnwick-core/config/core_options.h"
#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::config {

// `host` empty, "auto", "auto4" or "auto6" means the service's default endpoint. The four noise
// settings are accepted and ignored. Fails when a local address does not form a prefix.
hcommon::Result<engine::option::Outbound> GenerateWarpSingbox(
    const WarpWireguardConfig& wireguard, const std::string& host, std::uint16_t port,
    const std::string& fakePackets, const std::string& fakePacketSize,
    const std::string& fakePacketDelay, const std::string& fakePacketMode);

}  // namespace tarnwick::config
