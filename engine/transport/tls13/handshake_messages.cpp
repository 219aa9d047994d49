#include "engine/transport/tls13/handshake_messages.h"

#include <algorithm>
#include <cstring>

#include "engine/transport/tls13/client_hello.h"
#include "engine/transport/tls13/wire.h"

namespace engine::transport::tls13 {

namespace {

// SHA-256("HelloRetryRequest"): the random of a HelloRetryRequest.
constexpr std::array<uint8_t, 32> kRetryRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

constexpr std::size_t kMaxMessage = 256 * 1024;

}  // namespace

ServerHello parseServerHello(std::span<const uint8_t> body) {
  WireReader r(body);
  ServerHello sh;
  r.u16();  // legacy_version
  auto random = r.take(32);
  std::copy(random.begin(), random.end(), sh.random.begin());
  sh.retry = sh.random == kRetryRandom;
  auto sid = r.vec(1).rest();
  sh.sessionId.assign(sid.begin(), sid.end());
  sh.cipherSuite = r.u16();
  if (r.u8() != 0) throw WireError("compression");
  if (r.empty()) return sh;  // a TLS 1.2 hello without extensions
  WireReader exts = r.vec(2);
  r.expectEnd();
  while (!exts.empty()) {
    uint16_t type = exts.u16();
    WireReader e = exts.vec(2);
    if (type == kSupportedVersions) {
      sh.version = e.u16();
    } else if (type == kKeyShare) {
      sh.group = e.u16();
      if (!sh.retry) {
        auto key = e.vec(2).rest();
        sh.keyShare.assign(key.begin(), key.end());
      }
    } else if (type == kCookie) {
      auto c = e.vec(2).rest();
      sh.cookie.assign(c.begin(), c.end());
    } else if (type == kEncryptedClientHello && sh.retry) {
      sh.echConfirmationAt = body.size() - r.left() - exts.left() - e.left();
      e.take(8);
    } else {
      e.rest();
    }
    e.expectEnd();
  }
  return sh;
}

EncryptedExtensions parseEncryptedExtensions(std::span<const uint8_t> body) {
  WireReader r(body);
  WireReader exts = r.vec(2);
  r.expectEnd();
  EncryptedExtensions ee;
  while (!exts.empty()) {
    uint16_t type = exts.u16();
    WireReader e = exts.vec(2);
    if (type == kAlpn) {
      WireReader list = e.vec(2);
      auto p = list.vec(1).rest();
      list.expectEnd();
      if (p.empty()) throw WireError("empty ALPN");
      ee.alpn.assign(p.begin(), p.end());
    } else if (type == kEncryptedClientHello) {
      auto list = e.rest();
      ee.echRetryConfigs.emplace(list.begin(), list.end());
    } else {
      e.rest();
    }
    e.expectEnd();
  }
  return ee;
}

std::vector<crypto::Bytes> parseCertificate(std::span<const uint8_t> body) {
  WireReader r(body);
  r.vec(1);  // certificate_request_context
  WireReader list = r.vec(3);
  r.expectEnd();
  std::vector<crypto::Bytes> out;
  while (!list.empty()) {
    auto der = list.vec(3).rest();
    if (der.empty()) throw WireError("empty certificate");
    out.emplace_back(der.begin(), der.end());
    list.vec(2);  // per-certificate extensions
  }
  return out;
}

CertificateVerify parseCertificateVerify(std::span<const uint8_t> body) {
  WireReader r(body);
  CertificateVerify cv;
  cv.scheme = r.u16();
  auto sig = r.vec(2).rest();
  r.expectEnd();
  cv.signature.assign(sig.begin(), sig.end());
  return cv;
}

crypto::Bytes parseCertificateRequestContext(std::span<const uint8_t> body) {
  WireReader r(body);
  auto ctx = r.vec(1).rest();
  r.vec(2);  // extensions
  r.expectEnd();
  return crypto::Bytes(ctx.begin(), ctx.end());
}

bool parseKeyUpdate(std::span<const uint8_t> body) {
  WireReader r(body);
  uint8_t v = r.u8();
  r.expectEnd();
  if (v > 1) throw WireError("key update value");
  return v == 1;
}

void HandshakeBuffer::add(std::span<const uint8_t> data) {
  if (pos_ == data_.size()) {
    data_.clear();
    pos_ = 0;
  }
  data_.insert(data_.end(), data.begin(), data.end());
}

std::optional<HandshakeMessage> HandshakeBuffer::next() {
  const std::size_t have = data_.size() - pos_;
  if (have < 4) return std::nullopt;
  const uint8_t* p = data_.data() + pos_;
  std::size_t len = std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
  if (len > kMaxMessage) throw WireError("handshake message too long");
  if (have < 4 + len) return std::nullopt;
  HandshakeMessage m{p[0], crypto::Bytes(p, p + 4 + len)};
  pos_ += 4 + len;
  return m;
}

}  // namespace engine::transport::tls13
