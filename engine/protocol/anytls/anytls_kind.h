// The registry factory of "anytls" outbounds.
#pragma once

#include "engine/protocol/registry.h"

namespace engine::protocol::anytls {

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx);
// The members of the record makeOutbound runs (the registry's used keys).
std::set<std::string, std::less<>> usedKeys();

}  // namespace engine::protocol::anytls
