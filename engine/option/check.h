// Validation of a decoded configuration without opening any socket or file: tags unique per
// namespace (outbounds and endpoints share one), every reference resolves (detours, group members
// and defaults, route final and rule outbounds, DNS servers and resolvers, rule sets), required
// fields are set, ports, port ranges and address prefixes are well formed, and each kind's "type"
// matches its options record. "direct" always resolves: the engine adds an implicit direct
// outbound when none carries that tag. Tags are opaque texts.
//
// The first problem found is returned as a sentence naming the offending tag, e.g.
// `outbound "node-a": detour refers to unknown outbound "nope"`, with its path in Error::path.
#pragma once

#include <expected>

#include "engine/option/error.h"
#include "engine/option/options.h"

namespace engine::option {

std::expected<void, Error> checkOptions(const Options& options);

}  // namespace engine::option
