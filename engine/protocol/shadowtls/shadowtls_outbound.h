// The "shadowtls" outbound: a TCP connection to a ShadowTLS server, which shows the path a real
// TLS handshake with the site the server stands in front of (the site's own certificate,
// checked here as any TLS server's), and then carries the bytes of whichever outbound dials
// through it (its "detour") to the server's data side. The destination of a dial is not sent:
// the server has one data server.
//   version 1: after the handshake the bytes go raw (the handshake is TLS 1.2).
//   version 2: the bytes ride in application data records; the first proves the password by
//              an HMAC of the server's handshake bytes (framed_stream.h).
//   version 3: the ClientHello's session id is signed with the password, the server proves it
//              knows it by marking the site's records, and each record carries a running HMAC
//              (v3_session.h). A server that does not prove it fails the dial.
// TCP only.
#pragma once

#include <memory>
#include <string>

#include "engine/adapter/outbound.h"
#include "engine/transport/stack/layer_stack.h"
#include "engine/transport/tls/tls_settings.h"
#include "engine/transport/tls13/shaped_client.h"

namespace engine::protocol::shadowtls {

struct ShadowTlsSettings {
  adapter::Socksaddr server;
  uint32_t version = 1;
  std::string password;
  transport::TlsSettings tls;
};

class ShadowTlsOutbound final : public adapter::Outbound {
 public:
  // Throws std::invalid_argument for settings that cannot run (TLS off, REALITY, a version-1
  // handshake on the TLS 1.3-only utls client).
  ShadowTlsOutbound(std::string tag, ShadowTlsSettings settings, adapter::DialerPtr dialer);

  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }
  bool supportsUdp() const override { return false; }

  // Throws std::runtime_error starting with "shadowtls[<tag>]: " when the handshake fails or
  // the server does not prove the password.
  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& destination,
                                            const adapter::Metadata& metadata) override;
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr& destination,
                                                     const adapter::Metadata& metadata) override;

 private:
  adapter::Task<adapter::StreamPtr> handshake(const adapter::Metadata& metadata);
  adapter::Task<adapter::StreamPtr> handshakeV3(adapter::StreamPtr raw);

  std::string tag_, type_ = "shadowtls", name_;
  ShadowTlsSettings settings_;
  std::string serverName_;
  adapter::DialerPtr dialer_;
  std::unique_ptr<transport::LayerStack> tls_;              // v1, v2
  std::unique_ptr<transport::tls13::ShapedClient> shaped_;  // v3
};

}  // namespace engine::protocol::shadowtls
