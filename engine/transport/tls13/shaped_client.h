// The own TLS 1.3 client as an outbound's TLS layer: built once from the outbound's TLS settings
// when they ask for a shaped ClientHello ("utls") or REALITY, then connect() per connection.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/adapter/stream.h"
#include "engine/transport/tls/tls_settings.h"
#include "engine/transport/tls13/reality_auth.h"
#include "engine/transport/tls13/tls13_stream.h"

namespace engine::transport::tls13 {

// Dials the server again, for a handshake that must be made anew.
using Redial = std::function<adapter::Task<adapter::StreamPtr>()>;

class ShapedClient {
 public:
  // Whether `settings` need this client rather than OpenSSL's.
  static bool wanted(const TlsSettings& settings) {
    return settings.utls || settings.reality || settings.ech;
  }
  // Throws std::invalid_argument naming the field for settings it cannot run (a version below
  // TLS 1.3, an unknown fingerprint, a malformed REALITY key or short id, an ECH configuration
  // missing or of no usable kind, a fragment size of 0).
  explicit ShapedClient(const TlsSettings& settings);
  // The handshake over `inner` with the server `host`. `hooks` lets a protocol built into the
  // handshake sign the hello (not with REALITY, which has its own, nor with ECH). Throws
  // std::runtime_error ("tls handshake: ...", "reality: ...").
  //
  // With ECH, a server that does not take the encrypted hello but sends other configurations
  // (authenticated for its public name) gets them from then on: the connection is made again
  // over `redial` with them, once; without `redial` the next connection uses them. A server
  // that sends none fails the connection: it is not tried without ECH, which would send the
  // server name in the clear.
  adapter::Task<std::unique_ptr<Tls13Stream>> connect(adapter::StreamPtr inner,
                                                      const std::string& host,
                                                      HandshakeHooks* hooks = nullptr,
                                                      Redial redial = {}) const;

 private:
  // The options for connections to `host`: made once per host the connections name in turn.
  std::shared_ptr<const ClientOptions> optionsFor(const std::string& host) const;

  TlsSettings settings_;
  std::shared_ptr<const ClientOptions> options_;
  mutable std::mutex hostMu_;
  mutable std::shared_ptr<const ClientOptions> forHost_;  // options_ for the last host named
  std::optional<RealityKey> reality_;
  // The ECH configuration the connections offer: the settings', then the last one a server
  // sent to retry with. Null: no ECH.
  std::shared_ptr<const EchChoice> echChoice() const;
  mutable std::mutex echMu_;
  mutable std::shared_ptr<const EchChoice> ech_;
};

}  // namespace engine::transport::tls13
