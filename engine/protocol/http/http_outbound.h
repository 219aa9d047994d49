// The "http" outbound: an HTTP proxy client using CONNECT, with Basic credentials, extra request
// headers and, when "tls" is enabled, a TLS session to the proxy under it.
#pragma once

#include <memory>

#include "engine/protocol/registry.h"

namespace engine::protocol::http {

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx);
// The members of the record makeOutbound runs (the registry's used keys).
std::set<std::string, std::less<>> usedKeys();

}  // namespace engine::protocol::http
