#include "engine/transport/tls13/tls13_stream.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <map>
#include <stdexcept>

#include "engine/exec/coro_warnings.h"
#include "engine/crypto/hash.h"
#include "engine/transport/tls/first_flight.h"
#include "engine/transport/tls13/cert_compression.h"
#include "engine/transport/tls13/ech_offer.h"
#include "engine/transport/tls13/peer_certificate.h"
#include "engine/transport/tls13/wire.h"

namespace engine::transport::tls13 {

namespace asio = boost::asio;
using crypto::Bytes;

namespace {

[[noreturn]] void fail(const std::string& why) {
  throw std::runtime_error("tls handshake: " + why);
}

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A plaintext record of the handshake's first flights.
void plainRecord(uint8_t type, std::span<const uint8_t> body, Bytes& out, uint16_t version) {
  for (std::size_t at = 0; at < body.size() || at == 0; at += kMaxPlaintext) {
    std::size_t n = std::min(kMaxPlaintext, body.size() - at);
    putU8(out, type);
    putU16(out, version);
    putU16(out, uint16_t(n));
    putBytes(out, body.subspan(at, n));
    if (body.empty()) break;
  }
}

// A change_cipher_spec record: sent before the client's encrypted flight for middlebox
// compatibility (the hello carries a session id).
const Bytes kChangeCipherSpecRecord = {kChangeCipherSpec, 3, 3, 0, 1, 1};

bool offered(const std::vector<uint16_t>& list, uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::string alertName(uint8_t description) {
  static const std::map<uint8_t, const char*> kNames = {
      {0, "close_notify"},
      {10, "unexpected_message"},
      {20, "bad_record_mac"},
      {22, "record_overflow"},
      {40, "handshake_failure"},
      {42, "bad_certificate"},
      {43, "unsupported_certificate"},
      {44, "certificate_revoked"},
      {45, "certificate_expired"},
      {46, "certificate_unknown"},
      {47, "illegal_parameter"},
      {48, "unknown_ca"},
      {49, "access_denied"},
      {50, "decode_error"},
      {51, "decrypt_error"},
      {70, "protocol_version"},
      {71, "insufficient_security"},
      {80, "internal_error"},
      {86, "inappropriate_fallback"},
      {90, "user_canceled"},
      {109, "missing_extension"},
      {110, "unsupported_extension"},
      {112, "unrecognized_name"},
      {113, "bad_certificate_status_response"},
      {115, "unknown_psk_identity"},
      {116, "certificate_required"},
      {120, "no_application_protocol"},
      {kEchRequiredAlert, "ech_required"},
  };
  auto it = kNames.find(description);
  return it != kNames.end() ? it->second : "alert " + std::to_string(description);
}

Tls13Stream::Tls13Stream(adapter::StreamPtr inner, std::shared_ptr<const ClientOptions> options)
    : inner_(std::move(inner)), options_(std::move(options)), reader_(*inner_) {}

Tls13Stream::~Tls13Stream() = default;

EchRejected::EchRejected(std::optional<crypto::Bytes> configs)
    : std::runtime_error(configs ? "tls handshake: the server did not take the encrypted "
                                   "ClientHello and sent other ECH configurations"
                                 : "tls handshake: the server did not take the encrypted "
                                   "ClientHello and sent no ECH configurations to retry with"),
      retryConfigs(std::move(configs)) {}

adapter::Task<std::unique_ptr<Tls13Stream>> Tls13Stream::connect(
    adapter::StreamPtr inner, std::shared_ptr<const ClientOptions> options, HandshakeHooks* hooks,
    const EchChoice* ech) {
  std::unique_ptr<Tls13Stream> s(new Tls13Stream(std::move(inner), std::move(options)));
  try {
    co_await s->handshake(hooks, ech);
  } catch (const WireError& e) {
    fail(std::string("malformed message from the server (") + e.what() + ")");
  }
  co_return s;
}

adapter::Task<HandshakeMessage> Tls13Stream::nextHandshakeMessage() {
  for (;;) {
    if (auto m = handshakeIn_.next()) co_return std::move(*m);
    auto rec = co_await reader_.read();
    if (!rec) fail("the server closed the connection");
    switch (rec->type) {
      case kHandshake:
        handshakeIn_.add(rec->body);
        break;
      case kAlert:
        if (rec->body.size() != 2) fail("malformed alert from the server");
        fail("the server sent alert " + alertName(rec->body[1]));
      case kChangeCipherSpec:
        // Allowed anywhere in the handshake for middlebox compatibility, ignored.
        if (rec->body.size() != 1 || rec->body[0] != 1) fail("malformed change_cipher_spec");
        break;
      default:
        fail("unexpected record type " + std::to_string(rec->type) + " during the handshake");
    }
  }
}

adapter::Task<Tls13Stream::SentHello> Tls13Stream::sendHello(
    const HelloSpec& spec, HelloInputs& in, const std::vector<std::unique_ptr<KeyShare>>& shares,
    HandshakeHooks* hooks, bool retry, EchOffer* ech, HelloInputs* outer) {
  in.shares.clear();
  const KeyShare* x25519 = nullptr;
  for (const auto& s : shares) {
    in.shares.push_back(s.get());
    if (s->group() == kX25519) x25519 = s.get();
  }
  SentHello sent;
  if (ech) {
    // The outer hello carries the same shares, session id and cookie as the inner one.
    outer->shares = in.shares;
    outer->sessionId = in.sessionId;
    outer->cookie = in.cookie;
    EchOffer::Hellos hellos = ech->build(EchOffer::innerSpec(spec), in, spec, *outer, retry);
    sent.hello = std::move(hellos.inner.message);
    sent.outer = std::move(hellos.outer.message);
  } else {
    BuiltHello hello = buildClientHello(spec, in);
    if (hooks) hooks->sealHello(hello, in, x25519);
    sent.hello = std::move(hello.message);
  }
  Bytes wire;
  if (retry) putBytes(wire, kChangeCipherSpecRecord);
  plainRecord(kHandshake, ech ? sent.outer : sent.hello, wire, retry ? 0x0303 : 0x0301);
  const TlsSettings& shape = options_->firstFlight;
  if (!retry && (shape.fragment || shape.recordFragment)) {
    co_await sendFirstFlight(*inner_, std::move(wire), shape);
  } else {
    co_await inner_->writeAll(asio::buffer(wire));
  }
  co_return sent;
}

adapter::Task<void> Tls13Stream::handshake(HandshakeHooks* hooks, const EchChoice* echChoice) {
  const ClientOptions& o = *options_;
  HelloSpec spec = o.spec;
  // Key pairs for the groups the spec shares.
  std::vector<std::unique_ptr<KeyShare>> shares;
  for (uint16_t g : spec.keyShares) {
    if (g != kGrease) shares.push_back(KeyShare::generate(g));
  }
  HelloInputs in;
  const bool ip = isIpLiteral(o.serverName);
  if (o.sendSni && !ip) in.serverName = o.sniText.empty() ? o.serverName : o.sniText;
  in.alpn = o.alpn;
  crypto::randomBytes(in.random);
  in.sessionId.resize(32);
  crypto::randomBytes(in.sessionId);
  // With ECH the hello above is the inner one; the outer one names the public name and has a
  // random of its own.
  std::optional<EchOffer> ech;
  HelloInputs outer;
  if (echChoice) {
    ech.emplace(*echChoice);
    outer.serverName = ech->publicName();
    outer.alpn = in.alpn;
    crypto::randomBytes(outer.random);
  }

  // The transcript of the hellos the server answers if it takes the inner one (all of them
  // without ECH), and with ECH that of the outer ones.
  Transcript transcript, outerTranscript;
  SentHello hello =
      co_await sendHello(spec, in, shares, hooks, false, ech ? &*ech : nullptr, &outer);
  transcript.add(hello.hello);
  outerTranscript.add(hello.outer);
  bool retried = false;
  bool retryTookInner = false;  // the HelloRetryRequest confirmed the inner hello
  uint16_t retrySuite = 0;
  ServerHello sh;
  HandshakeMessage shMsg;
  for (;;) {
    shMsg = co_await nextHandshakeMessage();
    if (shMsg.type != kServerHelloMsg) fail("the server did not answer with a ServerHello");
    sh = parseServerHello(shMsg.body());
    if (sh.version != 0x0304) {
      fail("the server does not speak TLS 1.3, which this shaped ClientHello needs");
    }
    suite_ = suiteInfo(sh.cipherSuite);
    if (!suite_ || !offered(spec.cipherSuites, sh.cipherSuite)) {
      fail("the server chose a cipher suite it was not offered");
    }
    if (sh.sessionId != in.sessionId) fail("the server did not echo the session id");
    if (retried && sh.cipherSuite != retrySuite) fail("the cipher suite changed after the retry");
    if (!sh.retry) break;
    // HelloRetryRequest: a fresh hello with one share of the group the server asks for.
    if (retried) fail("the server asked for a second HelloRetryRequest");
    retried = true;
    retrySuite = sh.cipherSuite;
    if (!offered(spec.groups, sh.group) || !KeyShare::supported(sh.group) ||
        std::any_of(shares.begin(), shares.end(),
                    [&](const auto& s) { return s->group() == sh.group; })) {
      fail("the server asked for a key share it cannot have");
    }
    if (ech) {
      retryTookInner = EchOffer::retryRequestConfirms(suite_->sha384, transcript, in.random,
                                                      shMsg.bytes, sh.echConfirmationAt);
    }
    for (Transcript* t : {&transcript, &outerTranscript}) {
      t->choose(suite_->sha384);
      t->replaceWithMessageHash();
      t->add(shMsg.bytes);
    }
    shares.clear();
    shares.push_back(KeyShare::generate(sh.group));
    spec.keyShares = {sh.group};
    in.cookie = sh.cookie;
    SentHello second =
        co_await sendHello(spec, in, shares, hooks, true, ech ? &*ech : nullptr, &outer);
    transcript.add(second.hello);
    outerTranscript.add(second.outer);
  }
  // With ECH: whether the server took the inner hello. A retry request that did not confirm it
  // means the outer one, whatever the ServerHello says.
  bool echRejected = false;
  if (ech) {
    const bool took =
        (!retried || retryTookInner) &&
        EchOffer::serverHelloConfirms(suite_->sha384, transcript, in.random, shMsg.bytes);
    if (retryTookInner && !took) {
      fail(
          "the server took the encrypted ClientHello in its HelloRetryRequest but not in its "
          "ServerHello");
    }
    echRejected = !took;
    if (echRejected) transcript = outerTranscript;
  }
  // The name the certificate is checked against: the public name when the server answered the
  // outer hello.
  const std::string& certificateName = echRejected ? ech->publicName() : o.serverName;
  transcript.choose(suite_->sha384);
  transcript.add(shMsg.bytes);
  const KeyShare* mine = nullptr;
  for (const auto& s : shares) {
    if (s->group() == sh.group) mine = s.get();
  }
  if (!mine) fail("the server answered with a key share for a group it was not sent");
  group_ = sh.group;
  Bytes shared = mine->sharedSecret(sh.keyShare);
  const bool sha384 = suite_->sha384;
  Secrets secrets = handshakeSecrets(sha384, shared, transcript.hash());
  if (!handshakeIn_.empty()) fail("handshake data left over when the keys changed");
  reader_.setKeys(*suite_, secrets.serverHandshake);
  writer_.emplace(*suite_, secrets.clientHandshake);

  // EncryptedExtensions, [CertificateRequest], Certificate, CertificateVerify, Finished.
  HandshakeMessage m = co_await nextHandshakeMessage();
  if (m.type != kEncryptedExtensionsMsg) fail("expected EncryptedExtensions");
  EncryptedExtensions ee = parseEncryptedExtensions(m.body());
  alpn_ = ee.alpn;
  const auto& alpnOffered = o.alpn.empty() ? spec.alpn : o.alpn;
  if (!alpn_.empty() &&
      std::find(alpnOffered.begin(), alpnOffered.end(), alpn_) == alpnOffered.end()) {
    fail("the server chose an application protocol it was not offered");
  }
  transcript.add(m.bytes);
  m = co_await nextHandshakeMessage();
  std::optional<Bytes> certificateRequest;
  if (m.type == kCertificateRequestMsg) {
    certificateRequest = parseCertificateRequestContext(m.body());
    transcript.add(m.bytes);
    m = co_await nextHandshakeMessage();
  }
  std::vector<Bytes> chain;
  if (m.type == kCompressedCertificateMsg) {
    chain = parseCertificate(decompressCertificate(m.body(), spec.certCompression));
  } else if (m.type == kCertificateMsg) {
    chain = parseCertificate(m.body());
  } else {
    fail("expected the server's Certificate");
  }
  if (chain.empty()) fail("the server sent no certificate");
  // A server sends the same chain every time; a hooked (REALITY) server a fresh certificate.
  auto decode = [&](const Bytes& der) {
    return hooks ? decodeCertificate(der) : o.certificates->decode(der);
  };
  std::vector<X509Ptr> certs;
  certs.push_back(decode(chain[0]));
  X509* leaf = certs[0].get();
  const bool vouched = hooks && hooks->vouchFor(leaf);
  // Pins replace the chain check and hold even when insecure drops that check: a pin is asked
  // for by name, and accepting any certificate would drop it without a word.
  if (!vouched && !o.pins.empty()) {
    if (!o.pins.matches(leaf)) fail(o.pins.mismatch());
  } else if (!vouched && !o.insecure) {
    for (std::size_t i = 1; i < chain.size(); ++i) certs.push_back(decode(chain[i]));
    std::optional<std::time_t> now;
    if (o.clock) now = std::chrono::system_clock::to_time_t(o.clock->wallNow());
    verifyCertificateChain(certs, o.roots ? o.roots.get() : systemRoots(), certificateName, now);
  }
  transcript.add(m.bytes);
  m = co_await nextHandshakeMessage();
  if (m.type != kCertificateVerifyMsg) fail("expected CertificateVerify");
  CertificateVerify cv = parseCertificateVerify(m.body());
  // A REALITY server signs with its temporary Ed25519 key whatever the hello offered.
  if (!vouched && !offered(spec.signatureAlgorithms, cv.scheme)) {
    fail("the server signed with a scheme it was not offered");
  }
  verifyHandshakeSignature(leaf, cv.scheme, cv.signature, transcript.hash());
  transcript.add(m.bytes);
  m = co_await nextHandshakeMessage();
  if (m.type != kFinishedMsg) fail("expected the server's Finished");
  Bytes expected = finishedValue(sha384, secrets.serverHandshake, transcript.hash());
  if (m.body().size() != expected.size() ||
      CRYPTO_memcmp(m.body().data(), expected.data(), expected.size()) != 0) {
    fail("the server's Finished does not verify");
  }
  transcript.add(m.bytes);
  if (!handshakeIn_.empty()) fail("handshake data left over when the keys changed");
  if (echRejected) {
    // The outer handshake authenticated the public name's server: the connection ends with
    // ech_required, and the configurations it sent (if any) are for the next try.
    Bytes alert;
    writer_->seal(kAlert, Bytes{2, kEchRequiredAlert}, alert);
    co_await inner_->writeAll(asio::buffer(alert));
    throw EchRejected(std::move(ee.echRetryConfigs));
  }
  applicationSecrets(sha384, secrets, transcript.hash());

  // The client's flight: [empty Certificate], Finished.
  Bytes flight = kChangeCipherSpecRecord;
  if (certificateRequest) {
    Bytes cert = {kCertificateMsg};
    Bytes body;
    putU8(body, uint8_t(certificateRequest->size()));
    putBytes(body, *certificateRequest);
    putU24(body, 0);
    putU24(cert, uint32_t(body.size()));
    putBytes(cert, body);
    transcript.add(cert);
    writer_->seal(kHandshake, cert, flight);
  }
  Bytes fin = {kFinishedMsg};
  Bytes verify = finishedValue(sha384, secrets.clientHandshake, transcript.hash());
  putU24(fin, uint32_t(verify.size()));
  putBytes(fin, verify);
  writer_->seal(kHandshake, fin, flight);
  reader_.setKeys(*suite_, secrets.serverApplication);
  writer_.emplace(*suite_, secrets.clientApplication);
  co_await inner_->writeAll(asio::buffer(flight));
}

adapter::Task<void> Tls13Stream::lockWrite() {
  while (writing_) co_await asio::post(inner_->executor(), asio::use_awaitable);
  writing_ = true;
}

adapter::Task<void> Tls13Stream::sendKeyUpdate(bool request) {
  co_await lockWrite();
  Bytes rec;
  const Bytes msg = {kKeyUpdateMsg, 0, 0, 1, uint8_t(request ? 1 : 0)};
  writer_->seal(kHandshake, msg, rec);
  writer_->update();
  try {
    co_await inner_->writeAll(asio::buffer(rec));
  } catch (...) {
    writing_ = false;
    throw;
  }
  writing_ = false;
}

adapter::Task<void> Tls13Stream::handlePostHandshake(std::span<const uint8_t> data) {
  handshakeIn_.add(data);
  while (auto m = handshakeIn_.next()) {
    if (m->type == kNewSessionTicketMsg) continue;  // no resumption: tickets are dropped
    if (m->type != kKeyUpdateMsg) {
      throw std::runtime_error("tls: unexpected handshake message " + std::to_string(m->type));
    }
    const bool requested = parseKeyUpdate(m->body());
    if (!handshakeIn_.empty()) throw std::runtime_error("tls: data after KeyUpdate in a record");
    reader_.protection()->update();
    if (requested) {
      co_await sendKeyUpdate(false);
      ++keyUpdatesAnswered_;
    }
  }
}

RawHandoff::Unread Tls13Stream::takeUnread() {
  Unread out;
  out.plaintext.assign(pending_.begin() + std::ptrdiff_t(pendingAt_), pending_.end());
  pending_.clear();
  pendingAt_ = 0;
  out.raw = reader_.takeBuffered();
  eof_ = true;
  return out;
}

adapter::Task<std::size_t> Tls13Stream::readSome(asio::mutable_buffer buf) {
  if (pendingAt_ < pending_.size()) {
    std::size_t n = std::min(buf.size(), pending_.size() - pendingAt_);
    std::memcpy(buf.data(), pending_.data() + pendingAt_, n);
    pendingAt_ += n;
    co_return n;
  }
  while (!eof_) {
    auto rec = co_await reader_.read();
    // An end of the inner stream without close_notify is taken as the end, as browsers do.
    if (!rec) break;
    switch (rec->type) {
      case kApplicationData: {
        if (rec->body.empty()) continue;
        std::size_t n = std::min(buf.size(), rec->body.size());
        std::memcpy(buf.data(), rec->body.data(), n);
        pending_.assign(rec->body.begin() + std::ptrdiff_t(n), rec->body.end());
        pendingAt_ = 0;
        co_return n;
      }
      case kHandshake:
        try {
          co_await handlePostHandshake(rec->body);
        } catch (const WireError&) {
          throw std::runtime_error("tls: malformed handshake message after the handshake");
        }
        continue;
      case kAlert:
        if (rec->body.size() == 2 && rec->body[1] == 0) {
          eof_ = true;
          break;
        }
        throw std::runtime_error("tls: the server sent alert " +
                                 alertName(rec->body.size() == 2 ? rec->body[1] : 0xff));
      default:
        throw std::runtime_error("tls: unexpected record type " + std::to_string(rec->type));
    }
  }
  eof_ = true;
  co_return 0;
}

adapter::Task<void> Tls13Stream::writeAll(asio::const_buffer buf) {
  co_await lockWrite();
  auto data = std::span(static_cast<const uint8_t*>(buf.data()), buf.size());
  try {
    out_.clear();
    while (!data.empty()) {
      if (writer_->sequence() >= options_->recordsPerKey) {
        const Bytes msg = {kKeyUpdateMsg, 0, 0, 1, 0};
        writer_->seal(kHandshake, msg, out_);
        writer_->update();
        ++keyUpdatesMade_;
      }
      std::size_t n = std::min(kMaxPlaintext, data.size());
      writer_->seal(kApplicationData, data.first(n), out_);
      data = data.subspan(n);
      if (out_.size() >= 256 * 1024 || data.empty()) {
        co_await inner_->writeAll(asio::buffer(out_));
        out_.clear();
      }
    }
  } catch (...) {
    writing_ = false;
    throw;
  }
  writing_ = false;
}

adapter::Task<void> Tls13Stream::shutdownWrite() {
  co_await lockWrite();
  try {
    Bytes rec;
    const Bytes closeNotify = {1, 0};
    writer_->seal(kAlert, closeNotify, rec);
    co_await inner_->writeAll(asio::buffer(rec));
    co_await inner_->shutdownWrite();
  } catch (...) {
    writing_ = false;
    throw;
  }
  writing_ = false;
}

}  // namespace engine::transport::tls13
