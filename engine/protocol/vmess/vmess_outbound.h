// The VMess outbound over the layer stack (TLS, WebSocket, HTTP upgrade): the AEAD header, or the
// legacy header when alter_id is above 0; global padding and authenticated length on request.
// UDP carries one destination per connection, one datagram per chunk, unless a packet encoding
// carries many.
#pragma once

#include "engine/protocol/packet_encoding.h"
#include "engine/protocol/server_outbound.h"
#include "engine/protocol/vmess/vmess_stream.h"
#include "engine/transport/stack/layer_stack.h"

namespace engine::protocol::vmess {

struct VmessSettings {
  adapter::Socksaddr server;
  std::string uuid;
  std::string security = "auto";  // "auto", "aes-128-gcm", "chacha20-poly1305", "none"
  int alterId = 0;                // above 0: the legacy header
  bool globalPadding = false;
  bool authenticatedLength = false;
  std::string packetEncoding;  // "", "packetaddr" or "xudp" (packet_encoding.h)
  transport::TlsSettings tls;
  transport::TransportSettings transport;
  std::string network;
};

class VmessOutbound final : public ServerOutbound {
 public:
  // Throws std::invalid_argument naming what cannot run.
  VmessOutbound(std::string tag, VmessSettings settings, adapter::DialerPtr detour);

  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& destination,
                                            const adapter::Metadata& metadata) override;
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr& destination,
                                                     const adapter::Metadata& metadata) override;

 private:
  adapter::Task<std::unique_ptr<VmessStream>> open(Command command,
                                                   const adapter::Socksaddr& destination,
                                                   const adapter::Metadata& metadata);
  VmessSettings settings_;
  crypto::Bytes uuid_;
  Security security_;
  PacketEncoding packetEncoding_;
};

}  // namespace engine::protocol::vmess
