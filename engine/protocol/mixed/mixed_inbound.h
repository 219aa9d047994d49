// The "mixed" inbound: one listening port serving SOCKS4/4a/5 and HTTP proxy clients, told apart
// by the first byte (4 or 5 is SOCKS, anything else HTTP). With "set_system_proxy" it points the
// desktop's proxy at itself while it runs and restores the earlier settings on close.
#pragma once

#include <memory>

#include "engine/protocol/registry.h"

namespace engine::protocol::mixed {

std::shared_ptr<adapter::Inbound> makeInbound(const option::Inbound& entry, BuildContext& ctx);

// The members of the entry makeInbound runs.
const std::set<std::string, std::less<>>& usedKeys();

}  // namespace engine::protocol::mixed
