// The registry factory of "ssh" outbounds.
#pragma once

#include "engine/protocol/registry.h"

namespace engine::protocol::ssh {

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx);
// The members of the record makeOutbound runs (the registry's used keys). "client_version" is not
// among them: libssh sends its own version string and offers no way to change it.
std::set<std::string, std::less<>> usedKeys();

}  // namespace engine::protocol::ssh
