// What the outbounds that reach one proxy server share (trojan, vless, vmess): the tag and kind,
// the networks the configuration allows, and the way to the server: a TCP stream through the
// outbound's dialer with the configured TLS and transport layers on it. Each protocol adds its
// own header on top of dialServer().
#pragma once

#include <string>

#include "engine/adapter/outbound.h"
#include "engine/transport/stack/layer_stack.h"

namespace engine::protocol {

class ServerOutbound : public adapter::Outbound {
 public:
  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }
  bool supportsTcp() const override { return network_ != "udp"; }
  bool supportsUdp() const override { return network_ != "tcp"; }

 protected:
  // `network` is "", "tcp" or "udp". Throws std::invalid_argument for a missing dialer or a
  // layer that cannot run.
  ServerOutbound(std::string tag, std::string type, adapter::Socksaddr server,
                 const transport::TlsSettings& tls, const transport::TransportSettings& transport,
                 std::string network, adapter::DialerPtr detour);

  // A stream to the server with the layers on it, ready for the protocol's header.
  adapter::Task<adapter::StreamPtr> dialServer(const adapter::Metadata& metadata);

 private:
  std::string tag_;
  std::string type_;
  adapter::Socksaddr server_;
  std::string network_;
  transport::LayerStack layers_;
  adapter::DialerPtr detour_;
};

}  // namespace engine::protocol
