// The "dns" outbound: connections routed to it are DNS traffic; the router hands them to the
// instance's DNS side. Dialling it as a proxy is refused.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "engine/protocol/registry.h"

namespace engine::protocol::dns {

std::shared_ptr<adapter::Outbound> makeOutbound(const nlohmann::json& entry, BuildContext& ctx);

}  // namespace engine::protocol::dns
