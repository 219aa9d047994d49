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

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>

#include "engine/option/error.h"
#include "engine/option/options.h"

namespace engine::option {

std::expected<void, Error> checkOptions(const Options& options);

// The outbounds of a configuration held somewhere other than Options::outbounds (as their
// encodings, say, for a list too long to hold typed whole): how many there are, each one's tag
// (the text stays valid through the check), and each one in document order, which forEach may
// build just for the call.
class OutboundSource {
 public:
  virtual ~OutboundSource() = default;
  virtual std::size_t size() const = 0;
  virtual std::string_view tag(std::size_t i) const = 0;
  virtual void forEach(const std::function<void(const Outbound&, std::size_t)>& on) const = 0;
};

// The same check with the outbounds taken from `outbounds`; `options.outbounds` is not read.
std::expected<void, Error> checkOptions(const Options& options, const OutboundSource& outbounds);

}  // namespace engine::option
