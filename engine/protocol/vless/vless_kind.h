// The registry factory of "vless" outbounds.
#pragma once

#include "engine/protocol/registry.h"

namespace engine::protocol::vless {

std::shared_ptr<adapter::Outbound> makeOutbound(const nlohmann::json& entry, BuildContext& ctx);

}  // namespace engine::protocol::vless
