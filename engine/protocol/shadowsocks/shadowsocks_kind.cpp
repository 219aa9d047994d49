#include "engine/protocol/shadowsocks/shadowsocks_kind.h"

#include "engine/protocol/server_outbound.h"
#include "engine/protocol/shadowsocks/shadowsocks_outbound.h"

namespace engine::protocol::shadowsocks {

std::set<std::string, std::less<>> usedKeys() {
  return serverKeys<option::ShadowsocksOutboundOptions>(
      {"method", "password", "plugin", "plugin_opts", "udp_over_tcp"});
}

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx) {
  using Options = option::ShadowsocksOutboundOptions;
  auto outbound = buildWithSettings<ShadowsocksOutbound, ShadowsocksSettings, Options>(
      entry, ctx, [](const Options& o, ShadowsocksSettings& s) {
        s.method = o.method;
        s.password = o.password;
        s.plugin = o.plugin;
        s.pluginOpts = o.pluginOpts;
        s.udpOverTcp = o.udpOverTcp.enabled;
        if (o.udpOverTcp.version != 0) s.udpOverTcpVersion = o.udpOverTcp.version;
      });
  // The old stream methods run because servers still speak them; the user hears once per outbound
  // that their traffic can be altered unnoticed.
  // With "multiplex" the shadowsocks outbound is the one its sessions go through.
  adapter::Outbound* built = outbound.get();
  if (auto* muxed = dynamic_cast<mux::MuxOutbound*>(built)) built = &muxed->inner();
  auto& ss = static_cast<ShadowsocksOutbound&>(*built);
  ss.setLogger(ctx.logger);
  if (ss.weakCipher() && ctx.logger) {
    ctx.logger->warn("outbound/shadowsocks[" + entry.tag + "]: method \"" + ss.method() +
                     "\" is a weak cipher (no integrity protection); prefer an AEAD method");
  }
  return outbound;
}

}  // namespace engine::protocol::shadowsocks
