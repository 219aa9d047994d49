// The "dns" outbound: connections routed to it are DNS traffic; the router hands them to the
// instance's DNS side. Dialling it as a proxy is refused.
#pragma once

#include <memory>

#include "engine/protocol/registry.h"

namespace engine::protocol::dns {

// Its entries carry only "type" and "tag".
std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx);

}  // namespace engine::protocol::dns
