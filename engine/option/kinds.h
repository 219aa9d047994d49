// The kinds registry: for each section with a "type" member, the types the engine can decode and
// encode. The tables themselves (type -> decoder, encoder, options record) live in kinds.cpp. A
// new kind is its options record with describe() in the section's header, the record added to
// the section's options variant, and one table entry.
#pragma once

#include <string_view>
#include <vector>

namespace engine::option {

enum class Section { Inbound, Outbound, Endpoint, DnsServer, Transport, Service };

// Type names of a section in registry order.
std::vector<std::string_view> kindTypes(Section section);
bool isKnownKind(Section section, std::string_view type);

}  // namespace engine::option
