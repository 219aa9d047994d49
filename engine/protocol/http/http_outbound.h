// The "http" outbound: an HTTP proxy client using CONNECT, with Basic credentials, extra request
// headers and, when "tls" is enabled, the registry's "tls" layer under it.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "engine/protocol/registry.h"

namespace engine::protocol::http {

std::shared_ptr<adapter::Outbound> makeOutbound(const nlohmann::json& entry, BuildContext& ctx);

}  // namespace engine::protocol::http
