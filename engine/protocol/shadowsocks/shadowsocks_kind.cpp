#include "engine/protocol/shadowsocks/shadowsocks_kind.h"

#include "engine/protocol/server_outbound.h"
#include "engine/protocol/shadowsocks/shadowsocks_outbound.h"

namespace engine::protocol::shadowsocks {

// "plugin", "plugin_opts" and "udp_over_tcp" are not run: the box refuses them, and the
// outbound refuses a plugin or UDP over TCP when built without the box.
std::set<std::string, std::less<>> usedKeys() {
  return serverKeys<option::ShadowsocksOutboundOptions>({"method", "password"});
}

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx) {
  return buildServerOutbound<option::ShadowsocksOutboundOptions>(
      entry, ctx, [](const option::ShadowsocksOutboundOptions& o, ServerEntry shared) {
        ShadowsocksSettings s;
        s.server = std::move(shared.server);
        s.network = std::move(shared.network);
        s.method = o.method;
        s.password = o.password;
        s.plugin = o.plugin;
        s.pluginOpts = o.pluginOpts;
        s.udpOverTcp = o.udpOverTcp.enabled;
        return std::make_shared<ShadowsocksOutbound>(std::move(shared.tag), std::move(s),
                                                     std::move(shared.dialer));
      });
}

}  // namespace engine::protocol::shadowsocks
