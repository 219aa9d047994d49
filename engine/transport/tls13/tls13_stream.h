// The engine's own TLS 1.3 client session as a Stream over any Stream. It writes its ClientHello
// itself from a HelloSpec (the plain hello or a browser's shape), runs the handshake on OpenSSL
// and libsodium primitives (HelloRetryRequest included), checks the server's certificate as
// OpenSSL's client does, and then carries application data with close_notify and key updates.
// With an ECH configuration it sends the real hello encrypted inside an outer one (ech_offer.h).
// Used where the hello must be shaped (utls, REALITY) or encrypted (ECH); plain TLS stays on
// OpenSSL's client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/clock.h"
#include "engine/adapter/stream.h"
#include "engine/transport/tls/certificate_pins.h"
#include "engine/transport/tls/raw_handoff.h"
#include "engine/transport/tls/tls_settings.h"
#include "engine/transport/tls13/certificate_cache.h"
#include "engine/transport/tls13/client_hello.h"
#include "engine/transport/tls13/ech_config.h"
#include "engine/transport/tls13/handshake_messages.h"
#include "engine/transport/tls13/record_layer.h"

namespace engine::transport::tls13 {

class EchOffer;

// What one outbound asks of the own client; shared by its connections.
struct ClientOptions {
  std::string serverName;  // the name checked against the certificate
  bool sendSni = true;     // send serverName as server_name (never for an IP literal)
  std::string sniText;     // what server_name carries when set (mixed-case names)
  bool insecure = false;   // accept any certificate (pins still hold)
  std::vector<std::string> alpn;
  std::shared_ptr<X509_STORE> roots;  // null: the system's roots
  // The certificates the outbound's servers sent, decoded (connections without hooks).
  std::shared_ptr<CertificateCache> certificates = std::make_shared<CertificateCache>();
  CertificatePins pins;                   // accepted keys and certificates; replace the chain check
  const adapter::Clock* clock = nullptr;  // certificates are checked as of its wall time
  HelloSpec spec = plainHelloSpec();
  // After this many records under one key the client moves to the next (KeyUpdate), well
  // inside the AEAD limits.
  uint64_t recordsPerKey = uint64_t(1) << 24;
  // How the first ClientHello is cut and paced on the wire (its fragment members only).
  TlsSettings firstFlight;
};

// Lets a protocol built into the handshake (REALITY) seal data into the hello and vouch for the
// server's certificate. One object per connection.
class HandshakeHooks {
 public:
  virtual ~HandshakeHooks() = default;
  // Called with the hello as built before it is sent; may rewrite the session id in the
  // message, and then sets in.sessionId to match (the server echoes it). `x25519` is the share
  // offered for X25519 (null when none).
  virtual void sealHello(BuiltHello& hello, HelloInputs& in, const KeyShare* x25519) = 0;
  // The server's certificate (the leaf of its chain). True: the hook vouches for it and the
  // normal checks are skipped. False: the normal checks run. Throws to fail the handshake.
  virtual bool vouchFor(X509* leaf) = 0;
};

// The alert a client ends a connection with when the server did not take its encrypted hello.
constexpr uint8_t kEchRequiredAlert = 121;

// Thrown by a handshake whose server did not take the encrypted ClientHello: the outer
// handshake authenticated the public name's server and the client ended it with ech_required.
// `retryConfigs`: the ECHConfigList the server sent to retry with, if any.
struct EchRejected : std::runtime_error {
  explicit EchRejected(std::optional<crypto::Bytes> configs);
  std::optional<crypto::Bytes> retryConfigs;
};

class Tls13Stream final : public adapter::Stream, public RawHandoff {
 public:
  // Runs the handshake over `inner`, with Encrypted Client Hello under `ech` when given (no
  // hooks then). Throws std::runtime_error starting with "tls handshake: ", EchRejected when
  // the server did not take the encrypted hello.
  static adapter::Task<std::unique_ptr<Tls13Stream>> connect(
      adapter::StreamPtr inner, std::shared_ptr<const ClientOptions> options,
      HandshakeHooks* hooks = nullptr, const EchChoice* ech = nullptr);
  ~Tls13Stream() override;

  const std::string& alpn() const { return alpn_; }
  uint16_t cipherSuite() const { return uint16_t(suite_->suite); }
  uint16_t group() const { return group_; }
  // Key updates the server asked for and this client answered, and those it made itself.
  uint64_t keyUpdatesAnswered() const { return keyUpdatesAnswered_; }
  uint64_t keyUpdatesMade() const { return keyUpdatesMade_; }

  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override;
  adapter::Task<void> shutdownWrite() override;
  void close() noexcept override { inner_->close(); }

  Unread takeUnread() override;
  adapter::Stream& below() override { return *inner_; }

 private:
  Tls13Stream(adapter::StreamPtr inner, std::shared_ptr<const ClientOptions> options);
  adapter::Task<void> handshake(HandshakeHooks* hooks, const EchChoice* ech);
  struct SentHello {
    crypto::Bytes hello;  // the hello the server answers if it takes it (the inner one)
    crypto::Bytes outer;  // with ECH: the outer hello that was sent
  };
  // Builds the hello from `spec` with one share of each of `shares`, lets the hooks seal it
  // and sends it (after a change_cipher_spec when it answers a HelloRetryRequest). With `ech`,
  // the hello is the inner one and what is sent the outer one made from `outer`.
  adapter::Task<SentHello> sendHello(const HelloSpec& spec, HelloInputs& in,
                                     const std::vector<std::unique_ptr<KeyShare>>& shares,
                                     HandshakeHooks* hooks, bool retry, EchOffer* ech,
                                     HelloInputs* outer);
  adapter::Task<HandshakeMessage> nextHandshakeMessage();
  adapter::Task<void> lockWrite();
  adapter::Task<void> sendKeyUpdate(bool request);
  adapter::Task<void> handlePostHandshake(std::span<const uint8_t> data);

  adapter::StreamPtr inner_;
  std::shared_ptr<const ClientOptions> options_;
  RecordReader reader_;
  std::optional<RecordProtection> writer_;
  const SuiteInfo* suite_ = nullptr;
  uint16_t group_ = 0;
  std::string alpn_;
  HandshakeBuffer handshakeIn_;
  crypto::Bytes pending_;  // application data read but not yet handed out
  std::size_t pendingAt_ = 0;
  crypto::Bytes out_;  // records being written
  bool writing_ = false;
  bool eof_ = false;
  uint64_t keyUpdatesAnswered_ = 0, keyUpdatesMade_ = 0;
};

// The alert's name ("handshake_failure", "alert 99" for unknown ones), for error texts.
std::string alertName(uint8_t description);

}  // namespace engine::transport::tls13
