// The registry factory of "shadowsocks" outbounds.
#pragma once

#include "engine/protocol/registry.h"

namespace engine::protocol::shadowsocks {

std::shared_ptr<adapter::Outbound> makeOutbound(const nlohmann::json& entry, BuildContext& ctx);

}  // namespace engine::protocol::shadowsocks
