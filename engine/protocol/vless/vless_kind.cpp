#include "engine/protocol/vless/vless_kind.h"

#include "engine/protocol/server_outbound.h"
#include "engine/protocol/vless/vless_outbound.h"
#include "engine/transport/stack/layer_options.h"

namespace engine::protocol::vless {

// "flow" and "packet_encoding" are not run: the box refuses them, and the outbound refuses
// them when built without the box.
std::set<std::string, std::less<>> usedKeys() {
  return serverKeys<option::VlessOutboundOptions>({"uuid", "tls", "transport"});
}

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx) {
  return buildServerOutbound<option::VlessOutboundOptions>(
      entry, ctx, [](const option::VlessOutboundOptions& o, ServerEntry shared) {
        VlessSettings s;
        s.server = std::move(shared.server);
        s.network = std::move(shared.network);
        s.uuid = o.uuid;
        s.flow = o.flow;
        s.packetEncoding = o.packetEncoding;
        s.tls = transport::tlsSettingsFrom(o.tls);
        s.transport = transport::transportSettingsFrom(o.transport);
        return std::make_shared<VlessOutbound>(std::move(shared.tag), std::move(s),
                                               std::move(shared.dialer));
      });
}

}  // namespace engine::protocol::vless
