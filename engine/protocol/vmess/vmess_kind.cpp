#include "engine/protocol/vmess/vmess_kind.h"

#include "engine/protocol/server_outbound.h"
#include "engine/protocol/vmess/vmess_outbound.h"

namespace engine::protocol::vmess {

// "alter_id" (the legacy header), "global_padding", "authenticated_length" and
// "packet_encoding" are not run: the box refuses them, and the outbound refuses them when built
// without the box.
std::set<std::string, std::less<>> usedKeys() {
  return serverKeys<option::VmessOutboundOptions>({"uuid", "security", "tls", "transport"});
}

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx) {
  using Options = option::VmessOutboundOptions;
  return buildWithSettings<VmessOutbound, VmessSettings, Options>(
      entry, ctx, [](const Options& o, VmessSettings& s) {
        s.uuid = o.uuid;
        s.security = o.security;
        s.alterId = int(o.alterId);
        s.globalPadding = o.globalPadding;
        s.authenticatedLength = o.authenticatedLength;
        s.packetEncoding = o.packetEncoding;
      });
}

}  // namespace engine::protocol::vmess
