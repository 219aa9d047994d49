#include "engine/protocol/vmess/vmess_kind.h"

#include "engine/protocol/server_outbound.h"
#include "engine/protocol/vmess/vmess_outbound.h"
#include "engine/transport/stack/layer_options.h"

namespace engine::protocol::vmess {

// "alter_id" (the legacy header), "global_padding", "authenticated_length" and
// "packet_encoding" are not run: the box refuses them, and the outbound refuses them when built
// without the box.
std::set<std::string, std::less<>> usedKeys() {
  return serverKeys<option::VmessOutboundOptions>({"uuid", "security", "tls", "transport"});
}

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx) {
  return buildServerOutbound<option::VmessOutboundOptions>(
      entry, ctx, [](const option::VmessOutboundOptions& o, ServerEntry shared) {
        VmessSettings s;
        s.server = std::move(shared.server);
        s.network = std::move(shared.network);
        s.uuid = o.uuid;
        s.security = o.security;
        s.alterId = int(o.alterId);
        s.globalPadding = o.globalPadding;
        s.authenticatedLength = o.authenticatedLength;
        s.packetEncoding = o.packetEncoding;
        s.tls = transport::tlsSettingsFrom(o.tls);
        s.transport = transport::transportSettingsFrom(o.transport);
        return std::make_shared<VmessOutbound>(std::move(shared.tag), std::move(s),
                                               std::move(shared.dialer));
      });
}

}  // namespace engine::protocol::vmess
