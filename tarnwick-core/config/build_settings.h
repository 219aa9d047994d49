// Settings of the build that the configuration builders write into engine configurations:
// public endpoints chosen once for every installation.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick::config {

// URL of latency tests unless the options name another (an HTTP connectivity check).
inline constexpr std::string_view kDefaultConnectionTestUrl = "http://www.gstatic.com/generate_204";
// Host of the time-synchronisation server the legacy builder adds with "enable-ntp".
inline constexpr std::string_view kNtpServer = "time.cloudflare.com";
// The public DNS-over-HTTPS resolver behind the "dns-trick-direct" server.
inline constexpr std::string_view kTrickDnsAddress = "https://1.1.1.1/dns-query";
// Endpoint address of the WARP service when no clean address is configured.
inline constexpr std::string_view kWarpDefaultEndpoint = "162.159.192.1";
// The service's WireGuard port, used when no clean port is configured.
inline constexpr std::uint16_t kWarpDefaultPort = 2408;

}  // namespace tarnwick::config
