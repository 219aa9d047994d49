#include "engine/protocol/trojan/trojan_kind.h"

#include "engine/protocol/server_outbound.h"
#include "engine/protocol/trojan/trojan_outbound.h"
#include "engine/transport/stack/layer_options.h"

namespace engine::protocol::trojan {

std::set<std::string, std::less<>> usedKeys() {
  return serverKeys<option::TrojanOutboundOptions>({"password", "tls", "transport"});
}

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx) {
  return buildServerOutbound<option::TrojanOutboundOptions>(
      entry, ctx, [](const option::TrojanOutboundOptions& o, ServerEntry shared) {
        TrojanSettings s;
        s.server = std::move(shared.server);
        s.network = std::move(shared.network);
        s.password = o.password;
        s.tls = transport::tlsSettingsFrom(o.tls);
        s.transport = transport::transportSettingsFrom(o.transport);
        return std::make_shared<TrojanOutbound>(std::move(shared.tag), std::move(s),
                                                std::move(shared.dialer));
      });
}

}  // namespace engine::protocol::trojan
