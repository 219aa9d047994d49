// The registry factory of "trojan" outbounds.
#pragma once

#include "engine/protocol/registry.h"

namespace engine::protocol::trojan {

std::shared_ptr<adapter::Outbound> makeOutbound(const nlohmann::json& entry, BuildContext& ctx);

}  // namespace engine::protocol::trojan
