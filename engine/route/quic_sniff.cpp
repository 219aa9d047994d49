#include "engine/route/quic_sniff.h"

#include <array>
#include <cstring>
#include <map>
#include <stdexcept>

#include "engine/crypto/aead.h"
#include "engine/crypto/hash.h"
#include "engine/route/client_hello.h"

namespace engine::route {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kVersion1 = 1;
// The initial salt of QUIC version 1 (RFC 9001 section 5.2).
constexpr std::array<uint8_t, 20> kInitialSalt = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                                  0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                                  0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::size_t kMaxCrypto = 64 * 1024;  // more than any ClientHello in one datagram

// HKDF-Expand-Label of TLS 1.3 with an empty context.
Bytes expandLabel(std::span<const uint8_t> secret, std::string_view label, std::size_t length) {
  std::string full = "tls13 " + std::string(label);
  Bytes info = {uint8_t(length >> 8), uint8_t(length), uint8_t(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  return crypto::hkdfSha256Expand(secret, info, length);
}

class Reader {
 public:
  explicit Reader(std::string_view d, std::size_t pos = 0) : d_(d), p_(pos) {}
  std::size_t pos() const { return p_; }
  std::size_t left() const { return d_.size() - p_; }
  bool u8(uint8_t& v) {
    if (!left()) return false;
    v = uint8_t(d_[p_++]);
    return true;
  }
  bool skip(uint64_t n) {
    if (n > left()) return false;
    p_ += n;
    return true;
  }
  // A variable-length integer (RFC 9000 section 16).
  bool varint(uint64_t& v) {
    uint8_t b;
    if (!u8(b)) return false;
    std::size_t len = std::size_t(1) << (b >> 6);
    v = b & 0x3F;
    for (std::size_t i = 1; i < len; ++i) {
      if (!u8(b)) return false;
      v = (v << 8) | b;
    }
    return true;
  }

 private:
  std::string_view d_;
  std::size_t p_;
};

// Decrypts the client Initial packet at the start of `packet`; adds its CRYPTO frames to
// `pieces` and sets `size` to the packet's length in the datagram. False when it is not one.
bool openInitial(std::string_view packet, std::map<uint64_t, std::string>& pieces,
                 std::size_t& size) {
  Reader r(packet);
  uint8_t first;
  if (!r.u8(first) || (first & 0xC0) != 0xC0 || (first & 0x30) != 0) return false;  // long, Initial
  uint32_t version = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t b;
    if (!r.u8(b)) return false;
    version = (version << 8) | b;
  }
  if (version != kVersion1) return false;
  uint8_t dcidLen, scidLen;
  if (!r.u8(dcidLen) || dcidLen > 20) return false;
  std::size_t dcidAt = r.pos();
  if (!r.skip(dcidLen) || !r.u8(scidLen) || scidLen > 20 || !r.skip(scidLen)) return false;
  uint64_t tokenLen, length;
  if (!r.varint(tokenLen) || !r.skip(tokenLen) || !r.varint(length)) return false;
  std::size_t pnAt = r.pos();
  // The sample for header protection starts four bytes after the packet number's start.
  if (length < 4 + 16 || length > r.left()) return false;
  size = pnAt + length;

  auto dcid = crypto::asBytes(packet.substr(dcidAt, dcidLen));
  Bytes initial = crypto::hkdfSha256Extract(kInitialSalt, dcid);
  Bytes secret = expandLabel(initial, "client in", 32);
  Bytes key = expandLabel(secret, "quic key", 16);
  Bytes iv = expandLabel(secret, "quic iv", 12);
  Bytes hp = expandLabel(secret, "quic hp", 16);

  Bytes header(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(pnAt + 4));
  std::array<uint8_t, 16> mask;
  crypto::aesEncryptBlock(hp, reinterpret_cast<const uint8_t*>(packet.data()) + pnAt + 4,
                          mask.data());
  header[0] ^= mask[0] & 0x0F;
  std::size_t pnLen = (header[0] & 0x03) + 1;
  header.resize(pnAt + pnLen);
  uint64_t pn = 0;
  for (std::size_t i = 0; i < pnLen; ++i) {
    header[pnAt + i] ^= mask[1 + i];
    pn = (pn << 8) | header[pnAt + i];
  }
  Bytes nonce = iv;
  for (std::size_t i = 0; i < 8; ++i) nonce[11 - i] ^= uint8_t(pn >> (8 * i));
  auto sealed = crypto::asBytes(packet.substr(pnAt + pnLen, length - pnLen));
  Bytes plain(sealed.size() - crypto::Aead::kTagLen);
  crypto::Aead aead(crypto::AeadKind::kAes128Gcm, key);
  if (!aead.open(nonce, sealed, plain.data(), header)) return false;

  std::string_view frames(reinterpret_cast<const char*>(plain.data()), plain.size());
  Reader f(frames);
  while (f.left()) {
    uint64_t type;
    if (!f.varint(type)) return false;
    if (type == 0x00 || type == 0x01) continue;  // PADDING, PING
    if (type == 0x02 || type == 0x03) {          // ACK: largest, delay, ranges (, ECN counts)
      uint64_t v, count;
      if (!f.varint(v) || !f.varint(v) || !f.varint(count) || !f.varint(v)) return false;
      if (count > f.left()) return false;
      for (uint64_t i = 0; i < count; ++i)
        if (!f.varint(v) || !f.varint(v)) return false;
      if (type == 0x03)
        for (int i = 0; i < 3; ++i)
          if (!f.varint(v)) return false;
      continue;
    }
    if (type == 0x06) {  // CRYPTO: offset, length, data
      uint64_t offset, n;
      if (!f.varint(offset) || !f.varint(n) || n > f.left()) return false;
      if (offset < kMaxCrypto && n <= kMaxCrypto - offset)
        pieces.emplace(offset, std::string(frames.substr(f.pos(), n)));
      f.skip(n);
      continue;
    }
    if (type == 0x1C) return true;  // CONNECTION_CLOSE: nothing more of interest
    return true;  // a frame an Initial does not carry before its CRYPTO data: stop here
  }
  return true;
}

}  // namespace

std::optional<std::string> quicInitialCrypto(std::string_view datagram) {
  std::map<uint64_t, std::string> pieces;
  bool any = false;
  // Coalesced packets: each long-header packet states its length; anything else ends the walk.
  while (!datagram.empty()) {
    std::size_t size = 0;
    if (!openInitial(datagram, pieces, size)) break;
    any = true;
    datagram.remove_prefix(size);
  }
  if (!any) return std::nullopt;
  std::string out;
  for (const auto& [offset, data] : pieces) {
    if (offset > out.size()) break;  // a gap: the rest comes in a later datagram
    if (offset + data.size() > out.size()) out.append(data, out.size() - offset);
  }
  return out;
}

std::optional<std::string> quicServerName(std::string_view datagram) {
  auto hello = quicInitialCrypto(datagram);
  if (!hello) return std::nullopt;
  return clientHelloServerName(*hello);
}

std::shared_ptr<Sniffer> makeQuicSniffer() {
  class QuicSniffer final : public Sniffer {
   public:
    bool sniff(std::string_view head, adapter::Metadata& m) const override {
      if (m.network != adapter::Network::kUdp) return false;
      auto name = quicServerName(head);
      if (!name) return false;
      m.protocol = "quic";
      m.sniffedHost = *name;
      return true;
    }
  };
  return std::make_shared<QuicSniffer>();
}

}  // namespace engine::route
