#include "engine/protocol/shadowsocks/shadowsocks_kind.h"

#include "engine/option/outbound.h"
#include "engine/protocol/shadowsocks/shadowsocks_outbound.h"
#include "engine/transport/stack/outbound_entry.h"

namespace engine::protocol::shadowsocks {

std::shared_ptr<adapter::Outbound> makeOutbound(const nlohmann::json& entry, BuildContext& ctx) {
  std::string name;
  auto o = transport::decodeEntry<option::ShadowsocksOutboundOptions>(entry, name);
  transport::refuseMultiplex(name, o.multiplex);
  return transport::namedErrors(name, [&] {
    ShadowsocksSettings s;
    s.server = transport::serverOf(o.server.server, o.server.serverPort);
    s.method = o.method;
    s.password = o.password;
    s.plugin = o.plugin;
    s.pluginOpts = o.pluginOpts;
    s.udpOverTcp = o.udpOverTcp.enabled;
    s.network = o.network;
    return std::make_shared<ShadowsocksOutbound>(entry.value("tag", std::string()), s,
                                                 ctx.makeDialerFromJson(entry));
  });
}

}  // namespace engine::protocol::shadowsocks
