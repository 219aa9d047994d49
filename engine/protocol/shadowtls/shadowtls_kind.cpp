#include "engine/protocol/shadowtls/shadowtls_kind.h"

#include "engine/protocol/server_outbound.h"
#include "engine/protocol/shadowtls/shadowtls_outbound.h"

namespace engine::protocol::shadowtls {

std::set<std::string, std::less<>> usedKeys() {
  return serverKeys<option::ShadowTlsOutboundOptions>({"version", "password", "tls"});
}

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx) {
  using Options = option::ShadowTlsOutboundOptions;
  return buildServerOutbound<Options>(
      entry, ctx, [&](const Options& o, ServerEntry shared) -> std::shared_ptr<adapter::Outbound> {
        ShadowTlsSettings s;
        s.server = std::move(shared.server);
        s.version = o.version;
        s.password = o.password;
        s.tls = transport::tlsSettingsFrom(o.tls);
        s.tls.clock = ctx.clock;
        return std::make_shared<ShadowTlsOutbound>(std::move(shared.tag), std::move(s),
                                                   std::move(shared.dialer));
      });
}

}  // namespace engine::protocol::shadowtls
