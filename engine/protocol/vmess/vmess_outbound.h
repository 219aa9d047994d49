// The VMess outbound (AEAD header only, alter id 0) over the layer stack (TLS, WebSocket, HTTP
// upgrade). UDP carries one destination per connection, one datagram per chunk.
#pragma once

#include "engine/adapter/outbound.h"
#include "engine/protocol/vmess/vmess_stream.h"
#include "engine/transport/stack/layer_stack.h"

namespace engine::protocol::vmess {

struct VmessSettings {
  adapter::Socksaddr server;
  std::string uuid;
  std::string security = "auto";  // "auto", "aes-128-gcm", "chacha20-poly1305", "none"
  int alterId = 0;
  bool globalPadding = false;
  bool authenticatedLength = false;
  std::string packetEncoding;  // "" only
  transport::TlsSettings tls;
  transport::TransportSettings transport;
  std::string network;
};

class VmessOutbound final : public adapter::Outbound {
 public:
  // Throws std::invalid_argument naming what cannot run.
  VmessOutbound(std::string tag, VmessSettings settings, adapter::DialerPtr detour);

  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }
  bool supportsTcp() const override { return settings_.network != "udp"; }
  bool supportsUdp() const override { return settings_.network != "tcp"; }
  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& destination,
                                            const adapter::Metadata& metadata) override;
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr& destination,
                                                     const adapter::Metadata& metadata) override;

 private:
  adapter::Task<std::unique_ptr<VmessStream>> open(Command command,
                                                   const adapter::Socksaddr& destination,
                                                   const adapter::Metadata& metadata);
  std::string tag_;
  std::string type_ = "vmess";
  VmessSettings settings_;
  crypto::Bytes uuid_;
  Security security_;
  transport::LayerStack layers_;
  adapter::DialerPtr detour_;
};

}  // namespace engine::protocol::vmess
