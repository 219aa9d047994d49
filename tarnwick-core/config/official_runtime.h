// The full-configuration path: a profile that is a complete engine configuration is decoded,
// normalised for the desktop (TLS server names, group detours resolved to concrete outbounds,
// bundled rule sets read from the working directory) and shaped by the core options (local
// inbounds, resolve-destination rules, region routing). No step fails but the decoding; every
// step rewrites what it finds and skips what is missing. "None" arguments are null pointers. The
// steps change the engine's typed model of the configuration in place.
#pragma once

#include <string>
#include <string_view>

#include "engine/option/options.h"
#include "tarnwick-core/config/core_options.h"
#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::config {

// Decodes with the engine's codec (its error is returned unchanged), then
// `ShapeOfficialRuntimeOptions`: the one decode of the full-configuration path.
hcommon::Result<engine::option::Options> ParseOfficialRuntimeOptions(std::string_view text,
                                                                     const CoreOptions* options);

// What ParseOfficialRuntimeOptions does after the decode, on a configuration at hand:
// `NormalizeOfficialRuntimeOptions`, then `PrepareOfficialRuntimeOptions`.
void ShapeOfficialRuntimeOptions(engine::option::Options* configuration,
                                 const CoreOptions* options);

// Decodes with the engine's codec (its error is returned unchanged), then normalises.
hcommon::Result<engine::option::Options> ParseOfficialOptions(std::string_view text);

// The profile-only normalisation.
void NormalizeOfficialRuntimeOptions(engine::option::Options* configuration);

// The option-driven steps: the selector of an ungrouped profile, local inbounds (outside the
// TUN modes), then both policies.
void PrepareOfficialRuntimeOptions(engine::option::Options* configuration,
                                   const CoreOptions* options);

// A profile of servers without any group gets a selector "select" of its servers (not the
// utility outbounds or hidden ones), appended, defaulting to the outbound that took the traffic
// before, and the route's final to it: its servers can then be chosen and their delays tested
// like those of a profile with groups. Nothing changes when the profile has a group with members,
// an outbound "select", no server, or sends what no rule takes (its final, else its first
// outbound) to something that is not one of its servers.
void ApplyOfficialSelectorForUngroupedServers(engine::option::Options* configuration);

// With "resolve-destination": a resolve rule per inbound, ahead of the first routing rule.
void ApplyOfficialResolveDestinationPolicy(engine::option::Options* configuration,
                                           const CoreOptions* options);

// Region rules to the select or the direct outbound, and the route's final to direct.
void ApplyOfficialRouteRegionPolicy(engine::option::Options* configuration,
                                    const CoreOptions* options);

}  // namespace tarnwick::config
