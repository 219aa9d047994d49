#include "engine/protocol/shadowsocks/shadowsocks_packet_conn.h"

#include <cstring>

#include "engine/wire/socksaddr_wire.h"
#include "engine/crypto/hash.h"

namespace engine::protocol::shadowsocks {

namespace {

constexpr uint8_t kClientPacket = 0, kServerPacket = 1;
constexpr std::size_t kMaxDatagram = 65535;

}  // namespace

ShadowsocksPacketConn::ShadowsocksPacketConn(adapter::PacketConnPtr inner,
                                             adapter::Socksaddr server, Method method,
                                             crypto::Bytes key, UnixClock clock)
    : inner_(std::move(inner)),
      server_(std::move(server)),
      method_(std::move(method)),
      key_(std::move(key)),
      clock_(std::move(clock)),
      rbuf_(kMaxDatagram) {
  crypto::randomBytes(sessionId_);
  if (method_.edition == Edition::k2022 && method_.aead == crypto::AeadKind::kChaCha20Poly1305) {
    psk_.emplace(crypto::AeadKind::kXChaCha20Poly1305, key_);
  }
}

ShadowsocksPacketConn::~ShadowsocksPacketConn() = default;

crypto::Aead& ShadowsocksPacketConn::sessionAead(uint64_t sessionId) {
  auto it = sessions_.find(sessionId);
  if (it != sessions_.end()) return it->second;
  if (sessions_.size() >= 4) sessions_.clear();  // a server rotates sessions rarely
  uint8_t id[8];
  for (int i = 0; i < 8; ++i) id[i] = uint8_t(sessionId >> (56 - 8 * i));
  return sessions_.emplace(sessionId, crypto::Aead(method_.aead, sessionKey(method_, key_, id)))
      .first->second;
}

adapter::Task<void> ShadowsocksPacketConn::writeTo(boost::asio::const_buffer buf,
                                                   const adapter::Socksaddr& to) {
  auto payload = std::span(static_cast<const uint8_t*>(buf.data()), buf.size());
  wbuf_.clear();
  switch (method_.edition) {
    case Edition::kNone:
      adapter::appendSocksaddr(wbuf_, to);
      wbuf_.insert(wbuf_.end(), payload.begin(), payload.end());
      break;
    case Edition::kStream: {
      wbuf_.resize(method_.stream->ivLen);
      crypto::randomBytes(wbuf_);
      crypto::StreamCipher cipher(*method_.stream, key_, wbuf_,
                                  crypto::StreamCipher::Direction::kEncrypt);
      std::size_t at = wbuf_.size();
      adapter::appendSocksaddr(wbuf_, to);
      wbuf_.insert(wbuf_.end(), payload.begin(), payload.end());
      cipher.apply(std::span(wbuf_).subspan(at));
      break;
    }
    case Edition::kAead: {
      wbuf_.resize(method_.keyLen);
      crypto::randomBytes(wbuf_);
      crypto::Aead aead(method_.aead, sessionKey(method_, key_, wbuf_));
      std::size_t at = wbuf_.size();
      adapter::appendSocksaddr(wbuf_, to);
      wbuf_.insert(wbuf_.end(), payload.begin(), payload.end());
      std::size_t plainLen = wbuf_.size() - at;
      wbuf_.resize(wbuf_.size() + kTag);
      crypto::Bytes nonce(crypto::Aead::nonceLen(method_.aead), 0);
      aead.seal(nonce, std::span(wbuf_.data() + at, plainLen), wbuf_.data() + at);
      break;
    }
    case Edition::k2022: {
      uint64_t sid = getU64(sessionId_);
      std::vector<uint8_t> body;
      body.push_back(kClientPacket);
      putU64(body, clock_());
      putU16(body, 0);  // no padding
      adapter::appendSocksaddr(body, to);
      body.insert(body.end(), payload.begin(), payload.end());
      std::vector<uint8_t> header(sessionId_, sessionId_ + 8);
      putU64(header, packetId_++);
      if (psk_) {
        wbuf_.resize(24);
        crypto::randomBytes(wbuf_);
        crypto::Bytes nonce(wbuf_.begin(), wbuf_.end());
        header.insert(header.end(), body.begin(), body.end());
        wbuf_.resize(24 + header.size() + kTag);
        psk_->seal(nonce, header, wbuf_.data() + 24);
      } else {
        crypto::Aead& aead = sessionAead(sid);
        wbuf_.resize(16 + body.size() + kTag);
        aead.seal(std::span(header).subspan(4, 12), body, wbuf_.data() + 16);
        crypto::aesEncryptBlock(key_, header.data(), wbuf_.data());
      }
      break;
    }
  }
  co_await inner_->writeTo(boost::asio::buffer(wbuf_), server_);
}

std::optional<std::size_t> ShadowsocksPacketConn::openPacket(std::span<uint8_t> p,
                                                             boost::asio::mutable_buffer out,
                                                             adapter::Socksaddr& from) {
  std::span<uint8_t> plain;
  switch (method_.edition) {
    case Edition::kNone:
      plain = p;
      break;
    case Edition::kStream: {
      const std::size_t ivLen = method_.stream->ivLen;
      if (p.size() <= ivLen) return std::nullopt;
      crypto::StreamCipher cipher(*method_.stream, key_, p.first(ivLen),
                                  crypto::StreamCipher::Direction::kDecrypt);
      plain = p.subspan(ivLen);
      cipher.apply(plain);
      break;
    }
    case Edition::kAead: {
      if (p.size() < method_.keyLen + kTag) return std::nullopt;
      crypto::Aead aead(method_.aead, sessionKey(method_, key_, p.first(method_.keyLen)));
      crypto::Bytes nonce(crypto::Aead::nonceLen(method_.aead), 0);
      auto sealed = p.subspan(method_.keyLen);
      if (!aead.open(nonce, sealed, sealed.data())) return std::nullopt;
      plain = sealed.first(sealed.size() - kTag);
      break;
    }
    case Edition::k2022: {
      std::span<uint8_t> body;
      if (psk_) {
        if (p.size() < 24 + 16 + kTag) return std::nullopt;
        auto sealed = p.subspan(24);
        if (!psk_->open(p.first(24), sealed, sealed.data())) return std::nullopt;
        body = sealed.subspan(16, sealed.size() - 16 - kTag);  // after server session and packet id
      } else {
        if (p.size() < 16 + kTag) return std::nullopt;
        uint8_t header[16];
        crypto::aesDecryptBlock(key_, p.data(), header);
        crypto::Aead& aead = sessionAead(getU64(header));
        auto sealed = p.subspan(16);
        if (!aead.open(std::span(header + 4, 12), sealed, sealed.data())) return std::nullopt;
        body = sealed.first(sealed.size() - kTag);
      }
      // type, timestamp, client session id, padding length, padding, address, payload
      if (body.size() < 1 + 8 + 8 + 2) return std::nullopt;
      if (body[0] != kServerPacket) return std::nullopt;
      uint64_t ts = getU64(body.data() + 1), now = clock_();
      if ((ts > now ? ts - now : now - ts) > kMaxClockSkew) return std::nullopt;
      if (std::memcmp(body.data() + 9, sessionId_, 8) != 0) return std::nullopt;
      std::size_t padding = std::size_t(body[17]) << 8 | body[18];
      if (body.size() < 19 + padding) return std::nullopt;
      plain = body.subspan(19 + padding);
      break;
    }
  }
  std::size_t used = 0;
  auto addr = adapter::parseSocksaddr(plain, used);
  if (!addr) return std::nullopt;
  from = *addr;
  std::size_t n = std::min(out.size(), plain.size() - used);
  std::memcpy(out.data(), plain.data() + used, n);
  return n;
}

adapter::Task<std::size_t> ShadowsocksPacketConn::readFrom(boost::asio::mutable_buffer buf,
                                                           adapter::Socksaddr& from) {
  for (;;) {
    adapter::Socksaddr sender;
    std::size_t n = co_await inner_->readFrom(boost::asio::buffer(rbuf_), sender);
    if (auto got = openPacket(std::span(rbuf_.data(), n), buf, from)) co_return *got;
  }
}

}  // namespace engine::protocol::shadowsocks
