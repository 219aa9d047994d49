// The registry factory of "tuic" outbounds.
#pragma once

#include "engine/protocol/registry.h"

namespace engine::protocol::tuic {

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx);
// The members of the record makeOutbound runs (the registry's used keys): every member of the
// record; the values it cannot run are refused by name when building.
std::set<std::string, std::less<>> usedKeys();

}  // namespace engine::protocol::tuic
