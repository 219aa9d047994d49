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
  using Options = option::ShadowsocksOutboundOptions;
  return buildWithSettings<ShadowsocksOutbound, ShadowsocksSettings, Options>(
      entry, ctx, [](const Options& o, ShadowsocksSettings& s) {
        s.method = o.method;
        s.password = o.password;
        s.plugin = o.plugin;
        s.pluginOpts = o.pluginOpts;
        s.udpOverTcp = o.udpOverTcp.enabled;
      });
}

}  // namespace engine::protocol::shadowsocks
