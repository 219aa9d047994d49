// The "socks" outbound: SOCKS4, SOCKS4a and SOCKS5 (RFC 1928/1929) client with user name and
// password, CONNECT for TCP and UDP ASSOCIATE (SOCKS5) for datagrams.
#pragma once

#include <memory>

#include "engine/protocol/registry.h"

namespace engine::protocol::socks {

struct ClientSettings {
  adapter::Socksaddr server;
  std::string version = "5";  // "4", "4a" or "5"
  std::string username, password;
  bool tcp = true, udp = true;  // from "network"

  // Throws std::invalid_argument on a missing server or an unknown version.
  static ClientSettings fromOptions(const option::SocksOutboundOptions& options);
};

// Runs the CONNECT handshake on `stream` (already connected to the server) towards
// `destination`. Throws std::runtime_error with the server's reply on refusal.
adapter::Task<void> clientConnect(adapter::Stream& stream, const ClientSettings& settings,
                                  const adapter::Socksaddr& destination);

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx);

// The members of the entry makeOutbound runs ("udp_over_tcp" is not among them).
const std::set<std::string, std::less<>>& usedKeys();

}  // namespace engine::protocol::socks
