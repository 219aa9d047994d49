// The client side of an entry's "tls" settings: OpenSSL's TLS client, or the own TLS 1.3 client
// when the settings ask for a browser-shaped ClientHello ("utls"), REALITY or ECH. The outbounds'
// layer stacks and the DNS servers over TLS and HTTPS connect through it. Built once from the
// settings; connect() runs per connection, from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/adapter/stream.h"
#include "engine/transport/tls/tls_settings.h"
#include "engine/transport/tls/tls_stream.h"

namespace engine::transport {

namespace tls13 {
class ShapedClient;
}

// Dials the server again, for a handshake that must be made anew.
using Redial = std::function<adapter::Task<adapter::StreamPtr>()>;

class TlsClient {
 public:
  // Throws std::invalid_argument naming what the chosen client cannot run (ECH, a REALITY key
  // that does not decode, a version below TLS 1.3 with utls, ...).
  explicit TlsClient(TlsSettings settings);
  ~TlsClient();

  struct Secured {
    adapter::StreamPtr stream;
    std::string alpn;  // the protocol the server chose; empty when it chose none
  };
  // The handshake over `inner` with the server the settings' server_name names, else `host`.
  // `redial` connects to the server again, for ECH's retry with the configurations a server
  // sent (the own client's connect()). Throws std::runtime_error ("tls handshake: ...",
  // "reality: ...").
  adapter::Task<Secured> connect(adapter::StreamPtr inner, const std::string& host,
                                 Redial redial = {}) const;

  const TlsSettings& settings() const { return settings_; }

 private:
  TlsSettings settings_;
  std::shared_ptr<const TlsClientConfig> openssl_;
  std::shared_ptr<const tls13::ShapedClient> shaped_;  // utls or REALITY
};

}  // namespace engine::transport
