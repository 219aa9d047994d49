#include "engine/protocol/vmess/vmess_kind.h"

#include "engine/option/outbound.h"
#include "engine/protocol/vmess/vmess_outbound.h"
#include "engine/transport/stack/layer_options.h"
#include "engine/transport/stack/outbound_entry.h"

namespace engine::protocol::vmess {

std::shared_ptr<adapter::Outbound> makeOutbound(const nlohmann::json& entry, BuildContext& ctx) {
  std::string name;
  auto o = transport::decodeEntry<option::VmessOutboundOptions>(entry, name);
  transport::refuseMultiplex(name, o.multiplex);
  return transport::namedErrors(name, [&] {
    VmessSettings s;
    s.server = transport::serverOf(o.server.server, o.server.serverPort);
    s.uuid = o.uuid;
    s.security = o.security;
    s.alterId = int(o.alterId);
    s.globalPadding = o.globalPadding;
    s.authenticatedLength = o.authenticatedLength;
    s.packetEncoding = o.packetEncoding;
    s.network = o.network;
    s.tls = transport::tlsSettingsFrom(o.tls);
    s.transport = transport::transportSettingsFrom(o.transport);
    return std::make_shared<VmessOutbound>(entry.value("tag", std::string()), s,
                                           ctx.makeDialerFromJson(entry));
  });
}

}  // namespace engine::protocol::vmess
