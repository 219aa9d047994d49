// The "socks" outbound: SOCKS4, SOCKS4a and SOCKS5 (RFC 1928/1929) client with user name and
// password, CONNECT for TCP and UDP ASSOCIATE (SOCKS5) for datagrams.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "engine/protocol/registry.h"

namespace engine::protocol::socks {

struct ClientSettings {
  adapter::Socksaddr server;
  std::string version = "5";  // "4", "4a" or "5"
  std::string username, password;
  bool tcp = true, udp = true;  // from "network"

  static ClientSettings fromEntry(const nlohmann::json& entry);
};

// Runs the CONNECT handshake on `stream` (already connected to the server) towards
// `destination`. Throws std::runtime_error with the server's reply on refusal.
adapter::Task<void> clientConnect(adapter::Stream& stream, const ClientSettings& settings,
                                  const adapter::Socksaddr& destination);

std::shared_ptr<adapter::Outbound> makeOutbound(const nlohmann::json& entry, BuildContext& ctx);

}  // namespace engine::protocol::socks
