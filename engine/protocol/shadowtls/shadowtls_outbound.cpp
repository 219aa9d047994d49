#include "engine/protocol/shadowtls/shadowtls_outbound.h"

#include <cstring>
#include <stdexcept>

#include "engine/exec/coro_warnings.h"
#include "engine/wire/stream_reader.h"
#include "engine/protocol/shadowtls/framed_stream.h"
#include "engine/protocol/shadowtls/handshake_tap.h"
#include "engine/protocol/shadowtls/hmac_sha1.h"
#include "engine/transport/tls/raw_handoff.h"

namespace engine::protocol::shadowtls {

namespace {

constexpr uint8_t kServerHello = 2;
// The random of a HelloRetryRequest, which is no ServerRandom: the ServerHello follows it.
constexpr uint8_t kRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// Signs the hello's session id; the site's certificate is checked as usual.
class SessionIdSigner final : public transport::tls13::HandshakeHooks {
 public:
  explicit SessionIdSigner(const std::string& password) : password_(password) {}
  void sealHello(transport::tls13::BuiltHello& hello, transport::tls13::HelloInputs& in,
                 const transport::tls13::KeyShare*) override {
    if (signed_) return;  // a hello answering a HelloRetryRequest is not checked again
    signSessionId(hello.message, hello.sessionIdOffset, password_);
    in.sessionId.assign(hello.message.begin() + std::ptrdiff_t(hello.sessionIdOffset),
                        hello.message.begin() + std::ptrdiff_t(hello.sessionIdOffset + 32));
    signed_ = true;
  }
  bool vouchFor(X509*) override { return false; }

 private:
  const std::string& password_;
  bool signed_ = false;
};

// The bytes the TLS client read past the handshake, given back.
std::string unreadOf(adapter::Stream& tls) {
  auto* handoff = dynamic_cast<transport::RawHandoff*>(&tls);
  if (!handoff) return {};
  auto unread = handoff->takeUnread();
  if (!unread.plaintext.empty()) {
    throw std::runtime_error("the site sent application data during the handshake");
  }
  return std::string(unread.raw.begin(), unread.raw.end());
}

}  // namespace

ShadowTlsOutbound::ShadowTlsOutbound(std::string tag, ShadowTlsSettings settings,
                                     adapter::DialerPtr dialer)
    : tag_(std::move(tag)),
      name_("shadowtls[" + tag_ + "]"),
      settings_(std::move(settings)),
      dialer_(std::move(dialer)) {
  auto& s = settings_;
  if (!dialer_) throw std::invalid_argument("shadowtls outbound needs a dialer");
  if (s.version == 0) s.version = 1;
  if (s.version > 3) throw std::invalid_argument("unknown version " + std::to_string(s.version));
  if (!s.tls.enabled) {
    throw std::invalid_argument("tls must be enabled: the handshake ShadowTLS shows is TLS");
  }
  if (s.tls.reality) throw std::invalid_argument("tls.reality does not fit ShadowTLS");
  // The handshake is relayed to the server's TLS site, whose hello must be the one signed.
  if (s.tls.ech) throw std::invalid_argument("tls.ech does not fit ShadowTLS");
  if (s.version >= 2 && s.password.empty()) throw std::invalid_argument("missing password");
  serverName_ = !s.tls.serverName.empty() ? s.tls.serverName
                : s.server.domain.empty() ? s.server.addr.to_string()
                                          : s.server.domain;
  if (s.version == 3) {
    shaped_ = std::make_unique<transport::tls13::ShapedClient>(s.tls);
    return;
  }
  if (s.version == 1) {
    // The server finds the end of the handshake by reading it, which it can in TLS 1.2 only.
    if (s.tls.utls) {
      throw std::invalid_argument(
          "version 1 needs a TLS 1.2 handshake, and tls.utls speaks TLS 1.3 only");
    }
    if (s.tls.maxVersion == "1.3" || s.tls.minVersion == "1.3") {
      throw std::invalid_argument("version 1 needs a TLS 1.2 handshake, and tls asks for TLS 1.3");
    }
    if (s.tls.maxVersion.empty()) s.tls.maxVersion = "1.2";
  }
  tls_ = std::make_unique<transport::LayerStack>(s.tls, transport::TransportSettings{});
}

adapter::Task<adapter::StreamPtr> ShadowTlsOutbound::dialTcp(const adapter::Socksaddr&,
                                                             const adapter::Metadata& metadata) {
  try {
    co_return co_await handshake(metadata);
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error(name_ + ": " + e.what());
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    if (what.starts_with(name_)) throw;
    throw std::runtime_error(name_ + ": " + what);
  }
}

adapter::Task<adapter::PacketConnPtr> ShadowTlsOutbound::listenPacket(const adapter::Socksaddr&,
                                                                      const adapter::Metadata&) {
  throw std::runtime_error(name_ + ": ShadowTLS carries TCP only");
  co_return nullptr;
}

adapter::Task<adapter::StreamPtr> ShadowTlsOutbound::handshake(const adapter::Metadata& metadata) {
  auto raw = co_await dialer_->dialTcp(settings_.server, metadata);
  if (settings_.version == 3) co_return co_await handshakeV3(std::move(raw));

  const bool v2 = settings_.version == 2;
  HmacSha1 serverBytes(settings_.password);
  RecordStream records(*raw);
  auto tap = std::make_unique<HandshakeTap>(*raw, records, [&](std::span<uint8_t> record) {
    if (v2) serverBytes.update(record);
    return record.subspan(kHeader);
  });
  HandshakeTap* tapView = tap.get();
  auto tls = co_await tls_->wrap(std::move(tap), settings_.server);
  std::string unread = unreadOf(*tls);
  unread.append(tapView->unread().begin(), tapView->unread().end());
  unread += records.takeBuffered();
  tls.reset();
  auto stream = adapter::withPrefix(std::move(unread), std::move(raw));
  if (!v2) co_return stream;
  const auto digest = serverBytes.digest();
  std::array<uint8_t, 8> mac{};
  std::copy_n(digest.begin(), 8, mac.begin());
  co_return std::make_unique<FramedStream>(name_, std::move(stream), mac);
}

adapter::Task<adapter::StreamPtr> ShadowTlsOutbound::handshakeV3(adapter::StreamPtr raw) {
  RecordStream records(*raw);
  std::optional<V3Session> session;
  bool proven = false;
  auto tap = std::make_unique<HandshakeTap>(*raw, records, [&](std::span<uint8_t> record) {
    auto body = record.subspan(kHeader);
    if (!session && record[0] == kHandshakeRecord && body.size() >= 38 && body[0] == kServerHello &&
        std::memcmp(body.data() + 6, kRetryRandom, 32) != 0) {
      session.emplace(settings_.password, std::span<const uint8_t, 32>(body.data() + 6, 32));
    } else if (session && record[0] == kApplicationData && session->openHandshakeRecord(body)) {
      proven = true;
      return body.first(body.size() - 4);
    }
    return body;
  });
  SessionIdSigner signer(settings_.password);
  auto tls = co_await shaped_->connect(std::move(tap), serverName_, &signer);
  if (!proven) {
    throw std::runtime_error(
        "the server did not prove it knows the password: the handshake came from the TLS site "
        "itself (a wrong password, or no ShadowTLS v3 server there)");
  }
  // Records the TLS client read past its handshake are the site's, marked as during it: what
  // the server sends in its own framing only follows the client's first record.
  (void)unreadOf(*tls);
  std::string unread = records.takeBuffered();
  tls.reset();
  auto stream = adapter::withPrefix(std::move(unread), std::move(raw));
  co_return std::make_unique<FramedStream>(name_, std::move(stream), std::move(*session));
}

}  // namespace engine::protocol::shadowtls
