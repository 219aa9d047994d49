// The legacy runtime builder: core options plus a list of proxy outbounds to a complete engine
// configuration (Clash API, log, local inbounds, DNS servers and rules, NTP, route rules and the
// bundled rule sets, the reserved groups "select" and "auto", hidden utility outbounds, fake DNS
// and per-detour DNS rules). Pure: it reads its inputs and returns a new configuration or the
// first error; two builds share nothing. Inputs and result are the engine's typed model.
#pragma once

#include <string_view>

#include "engine/option/options.h"
#include "tarnwick-core/config/core_options.h"
#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::config {

// Tags the builder reserves for itself.
inline constexpr std::string_view kHideMarker = "§hide§";
inline constexpr std::string_view kDefaultMarker = "§default§";
inline constexpr std::string_view kWarpTag = "Tarnwick Warp";

// `options` is taken by value: what the build changes (a generated API secret, WARP switched off)
// stays inside it. Only the outbounds and endpoints of `input` are read, and its inbounds too when
// "enable-full-config" is set (an inbound whose tag the builder writes itself gives way to its own).
hcommon::Result<engine::option::Options> GenerateRuntimeOptions(
    CoreOptions options, const engine::option::Options& input);
// The same build from an input it may take apart: its outbounds, endpoints and inbounds are moved
// into the result instead of copied.
hcommon::Result<engine::option::Options> GenerateRuntimeOptions(CoreOptions options,
                                                                engine::option::Options&& input);

}  // namespace tarnwick::config
