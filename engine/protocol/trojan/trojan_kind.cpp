#include "engine/protocol/trojan/trojan_kind.h"

#include "engine/option/outbound.h"
#include "engine/protocol/trojan/trojan_outbound.h"
#include "engine/transport/stack/layer_options.h"
#include "engine/transport/stack/outbound_entry.h"

namespace engine::protocol::trojan {

std::shared_ptr<adapter::Outbound> makeOutbound(const nlohmann::json& entry, BuildContext& ctx) {
  std::string name;
  auto o = transport::decodeEntry<option::TrojanOutboundOptions>(entry, name);
  transport::refuseMultiplex(name, o.multiplex);
  return transport::namedErrors(name, [&] {
    TrojanSettings s;
    s.server = transport::serverOf(o.server.server, o.server.serverPort);
    s.password = o.password;
    s.network = o.network;
    s.tls = transport::tlsSettingsFrom(o.tls);
    s.transport = transport::transportSettingsFrom(o.transport);
    return std::make_shared<TrojanOutbound>(entry.value("tag", std::string()), s,
                                            ctx.makeDialerFromJson(entry));
  });
}

}  // namespace engine::protocol::trojan
