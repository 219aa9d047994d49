#include "engine/protocol/trojan/trojan_kind.h"

#include "engine/protocol/server_outbound.h"
#include "engine/protocol/trojan/trojan_outbound.h"

namespace engine::protocol::trojan {

std::set<std::string, std::less<>> usedKeys() {
  return serverKeys<option::TrojanOutboundOptions>({"password", "tls", "transport"});
}

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx) {
  using Options = option::TrojanOutboundOptions;
  return buildWithSettings<TrojanOutbound, TrojanSettings, Options>(
      entry, ctx, [](const Options& o, TrojanSettings& s) { s.password = o.password; });
}

}  // namespace engine::protocol::trojan
