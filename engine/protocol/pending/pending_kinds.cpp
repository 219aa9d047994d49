#include "engine/protocol/pending/pending_kinds.h"

#include <stdexcept>

namespace engine::protocol::pending {

const std::vector<std::string>& pendingOutboundTypes() {
  static const std::vector<std::string> kTypes = {"wireguard", "hysteria",  "hysteria2",
                                                  "tuic",      "naive",     "ssh",
                                                  "shadowtls", "tor",       "anytls"};
  return kTypes;
}

void registerPendingKinds(Registry& registry) {
  for (const auto& type : pendingOutboundTypes()) {
    registry.addOutbound(type, [type](const nlohmann::json& entry, BuildContext&)
                                   -> std::shared_ptr<adapter::Outbound> {
      throw std::runtime_error("outbound " + type + "[" + entry.value("tag", std::string()) +
                               "]: the " + type + " protocol is not supported by this engine yet");
    });
  }
}

}  // namespace engine::protocol::pending
