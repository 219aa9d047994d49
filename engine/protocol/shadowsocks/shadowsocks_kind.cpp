#include "engine/protocol/shadowsocks/shadowsocks_kind.h"

#include "engine/protocol/server_outbound.h"
#include "engine/protocol/shadowsocks/shadowsocks_outbound.h"

namespace engine::protocol::shadowsocks {

// "plugin" and "plugin_opts" are not run: the box refuses them, and the outbound refuses a
// plugin when built without the box.
std::set<std::string, std::less<>> usedKeys() {
  return serverKeys<option::ShadowsocksOutboundOptions>({"method", "password", "udp_over_tcp"});
}

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx) {
  using Options = option::ShadowsocksOutboundOptions;
  return buildWithSettings<ShadowsocksOutbound, ShadowsocksSettings, Options>(
      entry, ctx, [](const Options& o, ShadowsocksSettings& s) {
        s.method = o.method;
        s.password = o.password;
        s.plugin = o.plugin;
        s.pluginOpts = o.pluginOpts;
        s.udpOverTcp = o.udpOverTcp.enabled;
        if (o.udpOverTcp.version != 0) s.udpOverTcpVersion = o.udpOverTcp.version;
      });
}

}  // namespace engine::protocol::shadowsocks
