#include "engine/protocol/vless/vless_kind.h"

#include "engine/protocol/server_outbound.h"
#include "engine/protocol/vless/vless_outbound.h"

namespace engine::protocol::vless {

std::set<std::string, std::less<>> usedKeys() {
  return serverKeys<option::VlessOutboundOptions>(
      {"uuid", "flow", "packet_encoding", "tls", "transport"});
}

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx) {
  using Options = option::VlessOutboundOptions;
  return buildWithSettings<VlessOutbound, VlessSettings, Options>(
      entry, ctx, [](const Options& o, VlessSettings& s) {
        s.uuid = o.uuid;
        s.flow = o.flow;
        s.packetEncoding = o.packetEncoding;
      });
}

}  // namespace engine::protocol::vless
