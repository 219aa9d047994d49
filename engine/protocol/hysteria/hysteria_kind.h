// The registry factory of "hysteria" outbounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/protocol/registry.h"

namespace engine::protocol::hysteria {

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx);
// The members of the record makeOutbound runs (the registry's used keys).
std::set<std::string, std::less<>> usedKeys();

// A rate as the record writes it ("100 Mbps", "640 KBps": an integer, optional spaces and a unit
// of bps, Bps, Kbps, KBps, Mbps, MBps, Gbps, GBps, Tbps or TBps; b bits, B bytes, K 1000) in
// bytes per second; none when the text is not of that form, is zero or overflows.
std::optional<uint64_t> parseRate(std::string_view text);

// A memory size as the record writes it ("64 MB", "512KiB", "1048576": an integer, optional
// spaces and a unit of B, KB, MB, GB, KiB, MiB or GiB, the prefixes counting in 1024s as memory
// sizes do) in bytes; none when the text is not of that form, is zero or overflows.
std::optional<uint64_t> parseMemorySize(std::string_view text);

}  // namespace engine::protocol::hysteria
