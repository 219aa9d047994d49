// The registry factory of "vmess" outbounds.
#pragma once

#include "engine/protocol/registry.h"

namespace engine::protocol::vmess {

std::shared_ptr<adapter::Outbound> makeOutbound(const nlohmann::json& entry, BuildContext& ctx);

}  // namespace engine::protocol::vmess
