// The layers an outbound stacks on its server connection: TLS first when enabled, then the
// transport (WebSocket, HTTP upgrade, HTTP (HTTP/2 over TLS, HTTP/1.1 without), gRPC; "quic" is
// no layer on a connection but a connection of its own, quic_stream_transport.h; over TLS the
// HTTP/2 ones offer "h2" by ALPN unless the TLS settings name protocols). Built once per outbound
// from its settings; wrap() runs per connection.
#pragma once

#include <memory>

#include "engine/adapter/stream.h"
#include "engine/option/tls.h"
#include "engine/option/v2ray_transport.h"
#include "engine/transport/stack/tls_client.h"
#include "engine/transport/stack/transport_settings.h"
#include "engine/transport/tls/tls_settings.h"

namespace engine::transport {

struct TransportKind;

class LayerStack {
 public:
  // Throws std::invalid_argument naming what this engine cannot run (a transport type, ...).
  LayerStack(const TlsSettings& tls, TransportSettings transport);
  // From an entry's "tls" and "transport" records; also refuses their members the layers do
  // not run ("not supported: tls.cipher_suites", see layer_options.h).
  LayerStack(const option::OutboundTlsOptions& tls, const option::V2RayTransportOptions& transport);

  // Wraps a connected stream to `server` in the configured layers. `redial` connects to the
  // server again when the TLS handshake must be made anew (ECH's retry, tls_client.h).
  adapter::Task<adapter::StreamPtr> wrap(adapter::StreamPtr inner, const adapter::Socksaddr& server,
                                         Redial redial = {}) const;

 private:
  std::shared_ptr<const TlsClient> tls_;  // null: no TLS layer
  TransportSettings transport_;
  const TransportKind* kind_ = nullptr;  // null: no transport layer
};

}  // namespace engine::transport
