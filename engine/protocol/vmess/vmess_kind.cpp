#include "engine/protocol/vmess/vmess_kind.h"

#include <algorithm>

#include "engine/protocol/server_outbound.h"
#include "engine/protocol/vmess/vmess_outbound.h"

namespace engine::protocol::vmess {

std::set<std::string, std::less<>> usedKeys() {
  return serverKeys<option::VmessOutboundOptions>({"uuid", "security", "alter_id", "global_padding",
                                                   "authenticated_length", "packet_encoding", "tls",
                                                   "transport"});
}

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx) {
  using Options = option::VmessOutboundOptions;
  auto outbound = buildWithSettings<VmessOutbound, VmessSettings, Options>(
      entry, ctx, [](const Options& o, VmessSettings& s) {
        s.uuid = o.uuid;
        s.security = o.security;
        s.alterId = int(std::clamp<std::int64_t>(o.alterId, -1, 65535));
        s.globalPadding = o.globalPadding;
        s.authenticatedLength = o.authenticatedLength;
        s.packetEncoding = o.packetEncoding;
      });
  // Once per outbound, when it is built.
  const auto* o = entry.as<Options>();
  if (o->alterId > 0 && ctx.logger) {
    ctx.logger->warn("outbound/vmess[" + entry.tag + "]: alter_id " + std::to_string(o->alterId) +
                     " selects the legacy VMess header (HMAC-MD5 auth, AES-128-CFB command), "
                     "which is weak; prefer alter_id 0 where the server allows it");
  }
  return outbound;
}

}  // namespace engine::protocol::vmess
