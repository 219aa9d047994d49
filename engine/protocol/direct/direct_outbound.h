// The "direct" outbound: connects to the destination itself through its dialer options (its
// record's dialer members are the ones it runs).
#pragma once

#include <memory>

#include "engine/protocol/registry.h"

namespace engine::protocol::direct {

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx);

}  // namespace engine::protocol::direct
