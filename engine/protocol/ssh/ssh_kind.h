// The registry factory of "ssh" outbounds.
#pragma once

#include "engine/protocol/registry.h"

namespace engine::protocol::ssh {

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx);
// The members of the record makeOutbound runs (the registry's used keys). "client_version" is
// taken with a warning: libssh sends its own version string and offers no way to change it, and
// servers do not depend on the client's, so refusing it would only lose the server.
std::set<std::string, std::less<>> usedKeys();

}  // namespace engine::protocol::ssh
