#include "engine/protocol/vless/vless_kind.h"

#include "engine/option/outbound.h"
#include "engine/protocol/vless/vless_outbound.h"
#include "engine/transport/stack/layer_options.h"
#include "engine/transport/stack/outbound_entry.h"

namespace engine::protocol::vless {

std::shared_ptr<adapter::Outbound> makeOutbound(const nlohmann::json& entry, BuildContext& ctx) {
  std::string name;
  auto o = transport::decodeEntry<option::VlessOutboundOptions>(entry, name);
  transport::refuseMultiplex(name, o.multiplex);
  return transport::namedErrors(name, [&] {
    VlessSettings s;
    s.server = transport::serverOf(o.server.server, o.server.serverPort);
    s.uuid = o.uuid;
    s.flow = o.flow;
    s.packetEncoding = o.packetEncoding;
    s.network = o.network;
    s.tls = transport::tlsSettingsFrom(o.tls);
    s.transport = transport::transportSettingsFrom(o.transport);
    return std::make_shared<VlessOutbound>(entry.value("tag", std::string()), s,
                                           ctx.makeDialerFromJson(entry));
  });
}

}  // namespace engine::protocol::vless
