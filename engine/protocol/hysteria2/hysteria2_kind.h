// The registry factory of "hysteria2" outbounds.
#pragma once

#include "engine/protocol/registry.h"

namespace engine::protocol::hysteria2 {

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx);
// The members of the record makeOutbound runs (the registry's used keys). "brutal_debug" is not
// among them, so it is refused.
std::set<std::string, std::less<>> usedKeys();

}  // namespace engine::protocol::hysteria2
