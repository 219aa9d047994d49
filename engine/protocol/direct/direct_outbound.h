// The "direct" outbound: connects to the destination itself through its dialer options.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "engine/protocol/registry.h"

namespace engine::protocol::direct {

std::shared_ptr<adapter::Outbound> makeOutbound(const nlohmann::json& entry, BuildContext& ctx);

}  // namespace engine::protocol::direct
