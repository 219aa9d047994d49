// A small TLS 1.3 server with Encrypted Client Hello for tests (header-only, blocking threads),
// written from RFC 9849. It reads the ClientHelloOuter, finds the ECH key its
// config_id names, opens the sealed payload with HPKE (the outer hello with a zeroed payload as
// associated data), rebuilds the ClientHelloInner (the outer session id, the outer extensions
// that ech_outer_extensions names, the zero padding checked) and completes the handshake with
// the inner hello: the 8 bytes at the end of its ServerHello random (and of a HelloRetryRequest's
// encrypted_client_hello) confirm that it took it. When it cannot open the payload it answers the
// outer hello with the public name's certificate and, when it has some, retry configurations in
// its EncryptedExtensions. After the handshake the plaintext is relayed to a backend port or
// echoed. One cipher suite (TLS_AES_128_GCM_SHA256), X25519 or (after a retry request) P-256,
// ECDSA P-256 certificates.
//
// The record protection, key shares and TLS 1.3 key schedule are the engine's (tls13/), each
// checked against OpenSSL by its own tests; what ECH adds is written here anew.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "engine/crypto/hash.h"
#include "engine/crypto/hpke.h"
#include "engine/testing/loopback_socket.h"
#include "engine/transport/tls13/key_schedule.h"
#include "engine/transport/tls13/key_share.h"
#include "engine/transport/tls13/record_layer.h"
#include "engine/transport/tls13/wire.h"

namespace engine::testing {

class EchTestServer {
 public:
  using Bytes = crypto::Bytes;

  // What one ECHConfig says.
  struct ConfigSpec {
    uint8_t configId = 7;
    std::string publicName = "public.vexlane.test";
    uint8_t maximumNameLength = 32;
    std::vector<crypto::hpke::Suite> suites = {
        {crypto::hpke::kKdfHkdfSha256, crypto::hpke::kAeadAes128Gcm}};
    uint16_t version = 0xfe0d;
    uint16_t kemId = crypto::hpke::kKemX25519HkdfSha256;
    std::vector<std::pair<uint16_t, Bytes>> extensions;
  };
  // One ECH key: the ECHConfig published for it and its X25519 private key.
  struct EchKey {
    ConfigSpec spec;
    Bytes config;  // version, length, contents
    Bytes privateKey;
  };
  static EchKey makeKey(const ConfigSpec& spec) {
    crypto::hpke::KeyPair pair = crypto::hpke::generateKeyPair();
    return {spec, encodeConfig(spec, pair.publicKey), pair.privateKey};
  }
  static Bytes encodeConfig(const ConfigSpec& s, std::span<const uint8_t> publicKey) {
    using namespace transport::tls13;
    Bytes contents;
    putU8(contents, s.configId);
    putU16(contents, s.kemId);
    putU16(contents, uint16_t(publicKey.size()));
    putBytes(contents, publicKey);
    putU16(contents, uint16_t(4 * s.suites.size()));
    for (const auto& suite : s.suites) {
      putU16(contents, suite.kdf);
      putU16(contents, suite.aead);
    }
    putU8(contents, s.maximumNameLength);
    putU8(contents, uint8_t(s.publicName.size()));
    putBytes(contents, crypto::asBytes(s.publicName));
    LengthPrefix exts(contents, 2);
    for (const auto& [type, data] : s.extensions) {
      putU16(contents, type);
      putU16(contents, uint16_t(data.size()));
      putBytes(contents, data);
    }
    exts.close();
    Bytes config;
    putU16(config, s.version);
    putU16(config, uint16_t(contents.size()));
    putBytes(config, contents);
    return config;
  }
  // An ECHConfigList (its length first) of `configs`.
  static Bytes configList(const std::vector<Bytes>& configs) {
    Bytes list;
    transport::tls13::LengthPrefix len(list, 2);
    for (const auto& c : configs) list.insert(list.end(), c.begin(), c.end());
    len.close();
    return list;
  }
  // The list as the lines of an "ECH CONFIGS" PEM block.
  static std::vector<std::string> pemLines(const Bytes& list) {
    const std::string b64 = base::base64Encode(list);
    std::vector<std::string> lines{"-----BEGIN ECH CONFIGS-----"};
    for (std::size_t at = 0; at < b64.size(); at += 64) lines.push_back(b64.substr(at, 64));
    lines.push_back("-----END ECH CONFIGS-----");
    return lines;
  }

  struct Identity {
    std::string certPath, keyPath;  // PEM; an ECDSA P-256 key
  };
  struct Options {
    Identity backend;          // the certificate of the name the inner hello names
    Identity publicName;       // the certificate of the configurations' public name
    std::vector<EchKey> keys;  // the keys it opens payloads with; none: it ignores ECH
    Bytes retryConfigs;        // the ECHConfigList sent when it cannot open one; empty: none
    bool helloRetry = false;   // asks each client for a P-256 share first
    uint16_t backendPort = 0;  // where the plaintext goes; 0: echoed back
  };

  explicit EchTestServer(Options options) : o_(std::move(options)) {
    backend_ = loadIdentity(o_.backend);
    public_ = loadIdentity(o_.publicName);
    listener_ = loopback::listen(port_, "ech test server");
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~EchTestServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    EVP_PKEY_free(backend_.key);
    EVP_PKEY_free(public_.key);
  }
  uint16_t port() const { return port_; }
  // Handshakes completed with the inner hello, and outer handshakes the client ended with
  // ech_required (as it must when the server did not take its inner hello).
  int accepted() const { return accepted_; }
  int rejected() const { return rejected_; }
  // Outer handshakes the client finished as if all were well (a client fault).
  int outerFinished() const { return outerFinished_; }
  // The server names of the outer hellos, and whether any outer hello held one of `names`.
  std::vector<std::string> outerNames() {
    std::lock_guard lock(mu_);
    return outerNames_;
  }
  bool anyOuterHelloHolds(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& h : outerHellos_) {
      if (std::search(h.begin(), h.end(), text.begin(), text.end()) != h.end()) return true;
    }
    return false;
  }
  std::string errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  struct LoadedIdentity {
    Bytes der;
    EVP_PKEY* key = nullptr;
  };
  static LoadedIdentity loadIdentity(const Identity& id) {
    LoadedIdentity out;
    FILE* f = std::fopen(id.certPath.c_str(), "r");
    X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    f = std::fopen(id.keyPath.c_str(), "r");
    out.key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    if (!cert || !out.key) throw std::runtime_error("ech test server: cannot load " + id.certPath);
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    out.der.assign(der, der + len);
    OPENSSL_free(der);
    X509_free(cert);
    return out;
  }

  // A handshake failure this server ends the connection for.
  struct Abort : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // A ClientHello with where its parts are.
  struct Hello {
    Bytes message;  // with the 4-byte header
    std::array<uint8_t, 32> random{};
    Bytes sessionId;
    std::vector<uint16_t> suites;
    struct Ext {
      uint16_t type;
      std::size_t at, len;  // of its body in `message`
    };
    std::vector<Ext> exts;
    const Ext* find(uint16_t type) const {
      for (const auto& e : exts) {
        if (e.type == type) return &e;
      }
      return nullptr;
    }
    std::span<const uint8_t> body(const Ext& e) const {
      return std::span(message).subspan(e.at, e.len);
    }
    std::string serverName() const {
      const Ext* e = find(0);
      if (!e) return {};
      transport::tls13::WireReader r(body(*e));
      auto list = r.vec(2);
      list.u8();
      auto name = list.vec(2).rest();
      return std::string(name.begin(), name.end());
    }
  };

  static Hello parseHello(Bytes message) {
    using transport::tls13::WireReader;
    if (message.size() < 4 || message[0] != 1) throw Abort("not a ClientHello");
    Hello h;
    h.message = std::move(message);
    WireReader r(std::span(h.message).subspan(4));
    r.u16();
    auto random = r.take(32);
    std::copy(random.begin(), random.end(), h.random.begin());
    auto sid = r.vec(1).rest();
    h.sessionId.assign(sid.begin(), sid.end());
    auto suites = r.vec(2);
    while (!suites.empty()) h.suites.push_back(suites.u16());
    r.vec(1);
    auto exts = r.vec(2);
    r.expectEnd();
    while (!exts.empty()) {
      const uint16_t type = exts.u16();
      const std::size_t len = exts.u16();
      const std::size_t at = h.message.size() - exts.left();
      exts.take(len);
      h.exts.push_back({type, at, len});
    }
    return h;
  }

  // The ClientHelloInner of an EncodedClientHelloInner: the outer session id put back, the
  // outer extensions that ech_outer_extensions names copied in its place.
  static Hello decodeInner(std::span<const uint8_t> encoded, const Hello& outer) {
    using namespace transport::tls13;
    WireReader r(encoded);
    Bytes body;
    putU16(body, r.u16());
    putBytes(body, r.take(32));
    if (!r.vec(1).empty()) throw Abort("the encoded inner hello has a session id");
    putU8(body, uint8_t(outer.sessionId.size()));
    putBytes(body, outer.sessionId);
    auto suites = r.vec(2).rest();
    putU16(body, uint16_t(suites.size()));
    putBytes(body, suites);
    auto compression = r.vec(1).rest();
    putU8(body, uint8_t(compression.size()));
    putBytes(body, compression);
    WireReader exts = r.vec(2);
    for (uint8_t b : r.rest()) {
      if (b != 0) throw Abort("the inner hello's padding is not zero");
    }
    LengthPrefix extLen(body, 2);
    while (!exts.empty()) {
      const uint16_t type = exts.u16();
      auto data = exts.vec(2).rest();
      if (type != 0xfd00) {
        putU16(body, type);
        putU16(body, uint16_t(data.size()));
        putBytes(body, data);
        continue;
      }
      WireReader list = WireReader(data).vec(1);
      std::size_t from = 0;
      while (!list.empty()) {
        const uint16_t want = list.u16();
        if (want == 0xfe0d) throw Abort("ech_outer_extensions names encrypted_client_hello");
        while (from < outer.exts.size() && outer.exts[from].type != want) ++from;
        if (from == outer.exts.size()) throw Abort("ech_outer_extensions names a missing one");
        putU16(body, want);
        putU16(body, uint16_t(outer.exts[from].len));
        putBytes(body, outer.body(outer.exts[from]));
        ++from;
      }
    }
    extLen.close();
    Bytes message{1};
    putU24(message, uint32_t(body.size()));
    putBytes(message, body);
    return parseHello(std::move(message));
  }

  // "tls ech", a zero byte and the ECHConfig: the HPKE info.
  static Bytes hpkeInfo(const EchKey& k) {
    const std::string_view label = "tls ech";
    Bytes info(label.begin(), label.end());
    info.push_back(0);
    info.insert(info.end(), k.config.begin(), k.config.end());
    return info;
  }

  // HKDF-Expand-Label(HKDF-Extract(0, innerRandom), label, transcriptHash, 8) with SHA-256.
  static Bytes confirmation(std::span<const uint8_t> innerRandom, std::string_view label,
                            std::span<const uint8_t> transcriptHash) {
    const Bytes zeros(32, 0);
    const Bytes secret = crypto::hkdfSha256Extract(zeros, innerRandom);
    const std::string full = "tls13 " + std::string(label);
    Bytes info{0, 8, uint8_t(full.size())};
    info.insert(info.end(), full.begin(), full.end());
    info.push_back(uint8_t(transcriptHash.size()));
    info.insert(info.end(), transcriptHash.begin(), transcriptHash.end());
    return crypto::hkdfSha256Expand(secret, info, 8);
  }

  static Bytes sha256(std::span<const uint8_t> b) {
    auto h = crypto::sha256(b);
    return Bytes(h.begin(), h.end());
  }

  // One connection's records.
  struct Conn {
    int fd;
    std::optional<transport::tls13::RecordProtection> in, out;
    Bytes handshake;  // handshake bytes not yet taken
    bool closeNotify = false;
    std::optional<uint8_t> alert;

    bool readExact(uint8_t* p, std::size_t n) {
      while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= std::size_t(r);
      }
      return true;
    }
    // The next record's type and plaintext; nullopt at the end of the stream.
    std::optional<std::pair<uint8_t, Bytes>> record() {
      std::array<uint8_t, 5> header{};
      if (!readExact(header.data(), 5)) return std::nullopt;
      Bytes body(std::size_t(header[3]) << 8 | header[4]);
      if (!readExact(body.data(), body.size())) return std::nullopt;
      if (header[0] == transport::tls13::kApplicationData && in) {
        auto opened = in->open(header, body);
        if (!opened) throw Abort("a record does not open");
        body.resize(opened->second);
        return std::make_pair(opened->first, std::move(body));
      }
      return std::make_pair(header[0], std::move(body));
    }
    // The next handshake message (change_cipher_spec skipped); throws on an alert or the end.
    Bytes handshakeMessage() {
      for (;;) {
        if (handshake.size() >= 4) {
          const std::size_t len =
              std::size_t(handshake[1]) << 16 | std::size_t(handshake[2]) << 8 | handshake[3];
          if (handshake.size() >= 4 + len) {
            Bytes m(handshake.begin(), handshake.begin() + std::ptrdiff_t(4 + len));
            handshake.erase(handshake.begin(), handshake.begin() + std::ptrdiff_t(4 + len));
            return m;
          }
        }
        auto rec = record();
        if (!rec) throw Abort("the client closed the connection in the handshake");
        if (rec->first == transport::tls13::kChangeCipherSpec) continue;
        if (rec->first == transport::tls13::kAlert) {
          alert = rec->second.size() == 2 ? rec->second[1] : 0;
          throw Abort("the client sent alert " + std::to_string(*alert));
        }
        if (rec->first != transport::tls13::kHandshake) throw Abort("unexpected record type");
        handshake.insert(handshake.end(), rec->second.begin(), rec->second.end());
      }
    }
    void send(uint8_t type, std::span<const uint8_t> data) {
      Bytes wire;
      for (std::size_t at = 0; at < data.size() || (at == 0 && data.empty());
           at += transport::tls13::kMaxPlaintext) {
        auto part = data.subspan(at, std::min(transport::tls13::kMaxPlaintext, data.size() - at));
        if (out) {
          out->seal(type, part, wire);
        } else {
          transport::tls13::putU8(wire, type);
          transport::tls13::putU16(wire, 0x0303);
          transport::tls13::putU16(wire, uint16_t(part.size()));
          transport::tls13::putBytes(wire, part);
        }
        if (data.empty()) break;
      }
      if (!loopback::sendAll(fd, wire.data(), wire.size())) throw Abort("the client went away");
    }
  };

  static Bytes handshakeMessage(uint8_t type, const Bytes& body) {
    Bytes m{type};
    transport::tls13::putU24(m, uint32_t(body.size()));
    transport::tls13::putBytes(m, body);
    return m;
  }

  // A ServerHello (or HelloRetryRequest) of TLS 1.3 with TLS_AES_128_GCM_SHA256: `random`, the
  // session id echoed, supported_versions, then the extensions `more` writes.
  static Bytes serverHello(std::span<const uint8_t> random, const Bytes& sessionId,
                           const std::function<void(Bytes&)>& more) {
    using namespace transport::tls13;
    Bytes body;
    putU16(body, 0x0303);
    putBytes(body, random);
    putU8(body, uint8_t(sessionId.size()));
    putBytes(body, sessionId);
    putU16(body, 0x1301);
    putU8(body, 0);
    LengthPrefix exts(body, 2);
    putU16(body, 43);
    putU16(body, 2);
    putU16(body, 0x0304);
    more(body);
    exts.close();
    return handshakeMessage(2, body);
  }

  // The client's share of `group`, or empty.
  static Bytes shareOf(const Hello& h, uint16_t group) {
    const Hello::Ext* e = h.find(51);
    if (!e) return {};
    transport::tls13::WireReader r(h.body(*e));
    auto list = r.vec(2);
    while (!list.empty()) {
      const uint16_t g = list.u16();
      auto key = list.vec(2).rest();
      if (g == group) return Bytes(key.begin(), key.end());
    }
    return {};
  }

  static bool offersTls13(const Hello& h) {
    const Hello::Ext* e = h.find(43);
    if (!e) return false;
    transport::tls13::WireReader r(h.body(*e));
    auto list = r.vec(1);
    while (!list.empty()) {
      if (list.u16() == 0x0304) return true;
    }
    return false;
  }

  // The HPKE context of an accepted offer, set by the first hello's opening.
  struct Offer {
    std::optional<crypto::hpke::Context> context;
  };

  // Opens the outer hello's payload; nullopt when there is none this server can open (first
  // hello). The second hello of an accepted offer must open with the same context.
  std::optional<Hello> openInner(const Hello& outer, Offer& offer, bool second) {
    using transport::tls13::WireReader;
    const Hello::Ext* ext = outer.find(0xfe0d);
    if (!ext) {
      if (second && offer.context) throw Abort("the second hello dropped the ECH offer");
      return std::nullopt;
    }
    WireReader r(outer.body(*ext));
    if (r.u8() != 0) return std::nullopt;  // an inner-hello marker in an outer hello: no offer
    crypto::hpke::Suite suite;
    suite.kdf = r.u16();
    suite.aead = r.u16();
    const uint8_t configId = r.u8();
    auto enc = r.vec(2).rest();
    auto payload = r.vec(2).rest();
    r.expectEnd();
    if (second) {
      if (!offer.context) return std::nullopt;
      if (!enc.empty()) throw Abort("the second hello sent an encapsulated key");
    } else {
      for (const auto& k : o_.keys) {
        if (k.spec.configId != configId ||
            std::find(k.spec.suites.begin(), k.spec.suites.end(), suite) == k.spec.suites.end()) {
          continue;
        }
        try {
          offer.context.emplace(
              crypto::hpke::setupBaseReceiver(suite, enc, k.privateKey, hpkeInfo(k)));
        } catch (const std::exception&) {
        }
        break;
      }
      if (!offer.context) return std::nullopt;
    }
    Bytes aad(outer.message.begin() + 4, outer.message.end());
    const std::size_t payloadAt = std::size_t(payload.data() - outer.message.data()) - 4;
    std::fill_n(aad.begin() + std::ptrdiff_t(payloadAt), payload.size(), 0);
    auto encoded = offer.context->open(aad, payload);
    if (!encoded) {
      if (second) throw Abort("the second hello's payload does not open");
      offer.context.reset();
      return std::nullopt;  // another key under the same id: the outer hello it is
    }
    Hello inner = decodeInner(*encoded, outer);
    const Hello::Ext* marker = inner.find(0xfe0d);
    if (!marker || marker->len != 1 || inner.message[marker->at] != 1) {
      throw Abort("the inner hello lacks the inner encrypted_client_hello");
    }
    return inner;
  }

  Bytes signature(EVP_PKEY* key, std::span<const uint8_t> transcriptHash) {
    Bytes content(64, 0x20);
    const std::string_view label = "TLS 1.3, server CertificateVerify";
    content.insert(content.end(), label.begin(), label.end());
    content.push_back(0);
    content.insert(content.end(), transcriptHash.begin(), transcriptHash.end());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = 0;
    Bytes sig;
    if (md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(md, nullptr, &len, content.data(), content.size()) == 1) {
      sig.resize(len);
      if (EVP_DigestSign(md, sig.data(), &len, content.data(), content.size()) == 1) {
        sig.resize(len);
      } else {
        sig.clear();
      }
    }
    EVP_MD_CTX_free(md);
    if (sig.empty()) throw Abort("cannot sign");
    return sig;
  }

  void serve(int fd) {
    using namespace transport::tls13;
    Conn c{fd, {}, {}, {}, false, {}};
    Offer offer;
    const Hello outer1 = parseHello(c.handshakeMessage());
    {
      std::lock_guard lock(mu_);
      outerNames_.push_back(outer1.serverName());
      outerHellos_.push_back(outer1.message);
    }
    std::optional<Hello> inner = openInner(outer1, offer, false);
    const bool accepted = inner.has_value();
    const bool offered = outer1.find(0xfe0d) != nullptr;
    Hello used = accepted ? *inner : outer1;
    const std::array<uint8_t, 32> innerRandom = used.random;
    if (!offersTls13(used) ||
        std::find(used.suites.begin(), used.suites.end(), 0x1301) == used.suites.end()) {
      throw Abort("the hello offers no TLS 1.3 with TLS_AES_128_GCM_SHA256");
    }
    Bytes transcript = used.message;
    uint16_t group = kX25519;
    if (o_.helloRetry) {
      group = kSecp256r1;
      const std::array<uint8_t, 32> kRetryRandom = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11,
                                                    0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
                                                    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e,
                                                    0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
      Bytes hrr = serverHello(kRetryRandom, outer1.sessionId, [&](Bytes& exts) {
        putU16(exts, 51);
        putU16(exts, 2);
        putU16(exts, group);
        if (accepted) {
          putU16(exts, 0xfe0d);
          putU16(exts, 8);
          exts.resize(exts.size() + 8, 0);
        }
      });
      Bytes messageHash = {254, 0, 0, 32};
      putBytes(messageHash, sha256(used.message));
      if (accepted) {
        Bytes t = messageHash;
        putBytes(t, hrr);
        Bytes conf = confirmation(innerRandom, "hrr ech accept confirmation", sha256(t));
        std::copy(conf.begin(), conf.end(), hrr.end() - 8);
      }
      c.send(kHandshake, hrr);
      transcript = messageHash;
      putBytes(transcript, hrr);
      const Hello outer2 = parseHello(c.handshakeMessage());
      {
        std::lock_guard lock(mu_);
        outerHellos_.push_back(outer2.message);
      }
      if (accepted) {
        auto inner2 = openInner(outer2, offer, true);
        if (!inner2) throw Abort("the second hello has no inner hello");
        if (inner2->random != innerRandom) throw Abort("the second inner hello's random changed");
        used = *inner2;
      } else {
        used = outer2;
      }
      putBytes(transcript, used.message);
    }
    const Bytes clientShare = shareOf(used, group);
    if (clientShare.empty()) throw Abort("the hello has no share of the group");
    auto share = KeyShare::generate(group);
    const Bytes shared = share->sharedSecret(clientShare);

    std::array<uint8_t, 32> random{};
    crypto::randomBytes(random);
    if (accepted) std::fill(random.end() - 8, random.end(), 0);
    Bytes sh = serverHello(random, outer1.sessionId, [&](Bytes& exts) {
      putU16(exts, 51);
      putU16(exts, uint16_t(4 + share->publicKey().size()));
      putU16(exts, group);
      putU16(exts, uint16_t(share->publicKey().size()));
      putBytes(exts, share->publicKey());
    });
    if (accepted) {
      Bytes t = transcript;
      putBytes(t, sh);
      Bytes conf = confirmation(innerRandom, "ech accept confirmation", sha256(t));
      std::copy(conf.begin(), conf.end(), sh.begin() + 30);
    }
    c.send(kHandshake, sh);
    c.send(kChangeCipherSpec, Bytes{1});
    putBytes(transcript, sh);

    const SuiteInfo& suite = *suiteInfo(0x1301);
    Secrets secrets = handshakeSecrets(false, shared, sha256(transcript));
    c.out.emplace(suite, secrets.serverHandshake);
    c.in.emplace(suite, secrets.clientHandshake);
    Bytes ee;
    {
      LengthPrefix list(ee, 2);
      if (!accepted && offered && !o_.retryConfigs.empty()) {
        putU16(ee, 0xfe0d);
        putU16(ee, uint16_t(o_.retryConfigs.size()));
        putBytes(ee, o_.retryConfigs);
      }
      list.close();
    }
    Bytes flight = handshakeMessage(8, ee);
    putBytes(transcript, flight);
    const LoadedIdentity& id = accepted || !offered ? backend_ : public_;
    Bytes certBody{0};
    {
      LengthPrefix list(certBody, 3);
      putU24(certBody, uint32_t(id.der.size()));
      putBytes(certBody, id.der);
      putU16(certBody, 0);
      list.close();
    }
    Bytes cert = handshakeMessage(11, certBody);
    putBytes(transcript, cert);
    putBytes(flight, cert);
    Bytes cvBody;
    putU16(cvBody, 0x0403);
    Bytes sig = signature(id.key, sha256(transcript));
    putU16(cvBody, uint16_t(sig.size()));
    putBytes(cvBody, sig);
    Bytes cv = handshakeMessage(15, cvBody);
    putBytes(transcript, cv);
    putBytes(flight, cv);
    Bytes fin =
        handshakeMessage(20, finishedValue(false, secrets.serverHandshake, sha256(transcript)));
    putBytes(transcript, fin);
    putBytes(flight, fin);
    c.send(kHandshake, flight);
    applicationSecrets(false, secrets, sha256(transcript));

    Bytes clientFinished;
    try {
      clientFinished = c.handshakeMessage();
    } catch (const Abort&) {
      if (c.alert == kEchRequiredAlert) {
        ++rejected_;
        return;
      }
      throw;
    }
    const Bytes want = finishedValue(false, secrets.clientHandshake, sha256(transcript));
    if (clientFinished != handshakeMessage(20, want)) throw Abort("the client's Finished is wrong");
    if (!accepted && offered) {
      ++outerFinished_;
      return;
    }
    ++accepted_;
    c.in.emplace(suite, secrets.clientApplication);
    c.out.emplace(suite, secrets.serverApplication);
    relay(c);
  }

  // The alert a client sends when the server did not take its encrypted hello.
  static constexpr uint8_t kEchRequiredAlert = 121;

  // Relays the session's plaintext to the backend (or echoes it) until both sides closed.
  void relay(Conn& c) {
    using namespace transport::tls13;
    int backend = o_.backendPort ? loopback::connect(o_.backendPort) : -1;
    if (o_.backendPort && backend < 0) throw Abort("the backend does not answer");
    if (backend >= 0) track(backend);
    std::thread toClient;
    if (backend >= 0) {
      toClient = std::thread([&c, backend] {
        uint8_t buf[16384];
        for (;;) {
          ssize_t n = ::recv(backend, buf, sizeof buf, 0);
          if (n <= 0) break;
          try {
            c.send(kApplicationData, std::span(buf, std::size_t(n)));
          } catch (const Abort&) {
            break;
          }
        }
        try {
          c.send(kAlert, Bytes{1, 0});
        } catch (const Abort&) {
        }
        ::shutdown(c.fd, SHUT_WR);
      });
    }
    for (;;) {
      std::optional<std::pair<uint8_t, Bytes>> rec;
      try {
        rec = c.record();
      } catch (const Abort&) {
        break;
      }
      if (!rec) break;
      if (rec->first == kAlert) break;         // close_notify (or another alert): no more data
      if (rec->first == kHandshake) continue;  // no key update is asked for here
      if (rec->first != kApplicationData) break;
      if (backend >= 0) {
        if (!loopback::sendAll(backend, rec->second.data(), rec->second.size())) break;
      } else {
        try {
          c.send(kApplicationData, rec->second);
        } catch (const Abort&) {
          break;
        }
      }
    }
    if (backend >= 0) {
      ::shutdown(backend, SHUT_WR);
      toClient.join();
      untrack(backend);
      ::close(backend);
    } else {
      try {
        c.send(kAlert, Bytes{1, 0});
      } catch (const Abort&) {
      }
    }
  }

  // The sockets open now, which the destructor shuts down so that no worker waits on in vain.
  void track(int fd) {
    std::lock_guard lock(mu_);
    open_.insert(fd);
  }
  void untrack(int fd) {
    std::lock_guard lock(mu_);
    open_.erase(fd);
  }

  void acceptLoop() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      open_.insert(fd);
      workers_.emplace_back([this, fd] {
        try {
          serve(fd);
        } catch (const std::exception& e) {
          std::lock_guard lock(mu_);
          errors_ += std::string(e.what()) + "\n";
        }
        untrack(fd);
        ::close(fd);
      });
    }
  }

  Options o_;
  LoadedIdentity backend_, public_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0}, rejected_{0}, outerFinished_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::set<int> open_;
  std::vector<std::thread> workers_;
  std::vector<std::string> outerNames_;
  std::vector<Bytes> outerHellos_;
  std::string errors_;
};

}  // namespace engine::testing
