// The "block" outbound: refuses every connection, and the "dns" outbound: a marker the router
// recognises to hand the connection to the DNS side (dialling it directly is refused).
#pragma once

#include <memory>

#include "engine/protocol/registry.h"

namespace engine::protocol::block {

// Its entries carry only "type" and "tag".
std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx);

}  // namespace engine::protocol::block
