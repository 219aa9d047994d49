// The legacy runtime builder: core options plus a list of proxy outbounds to a complete engine
// configuration (Clash API, log, local inbounds, DNS servers and rules, NTP, route rules and the
// bundled rule sets, the reserved groups "select" and "auto", hidden utility outbounds, fake DNS
// and per-detour DNS rules). Pure: it reads its inputs and returns a new configuration or the
// first error; two builds share nothing. Inputs and result are the engine's typed model.
#pragma once

#include <filesystem>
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
// "enable-full-config" is set (an inbound whose tag the builder writes itself gives way to its
// own).
hcommon::Result<engine::option::Options> GenerateRuntimeOptions(
    CoreOptions options, const engine::option::Options& input);
// The same build from an input it may take apart: its outbounds, endpoints and inbounds are moved
// into the result instead of copied.
hcommon::Result<engine::option::Options> GenerateRuntimeOptions(CoreOptions options,
                                                                engine::option::Options&& input);

// The build names the bundled rule sets by their files under the working directory, where the app
// puts them before it starts. Without a file there (a command-line run that was given none), the
// set is taken out of `configuration` with the builder's route rules that match by it alone, so
// the instance does not report a file it was never given; a rule listing several sets keeps
// those that are there. Nothing else changes: such a rule could never match without its file.
void DropAbsentBundledRuleSets(engine::option::Options& configuration,
                               const std::filesystem::path& workingDir);

}  // namespace tarnwick::config
