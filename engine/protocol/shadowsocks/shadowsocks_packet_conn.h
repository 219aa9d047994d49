// Shadowsocks UDP: every datagram to the server carries its destination and is sealed on its
// own. Stream methods: a fresh IV, then the encrypted destination and payload. Classic AEAD: salt,
// then the sealed destination and payload. 2022 edition: a session of packets with a session id and
// packet counter (an AES-encrypted separate header for the AES methods, a random 24-byte
// XChaCha20-Poly1305 nonce for the ChaCha method). Packets that fail to authenticate are dropped.
#pragma once

#include <map>
#include <optional>

#include "engine/adapter/stream.h"
#include "engine/crypto/aead.h"
#include "engine/protocol/shadowsocks/method.h"
#include "engine/protocol/shadowsocks/shadowsocks_stream.h"

namespace engine::protocol::shadowsocks {

class ShadowsocksPacketConn final : public adapter::PacketConn {
 public:
  ShadowsocksPacketConn(adapter::PacketConnPtr inner, adapter::Socksaddr server, Method method,
                        crypto::Bytes key, UnixClock clock = systemUnixNow);
  ~ShadowsocksPacketConn() override;

  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readFrom(boost::asio::mutable_buffer buf,
                                      adapter::Socksaddr& from) override;
  adapter::Task<void> writeTo(boost::asio::const_buffer buf, const adapter::Socksaddr& to) override;
  void close() noexcept override { inner_->close(); }

 private:
  // Opens one received packet; writes the payload to `out` and returns its size, or none.
  std::optional<std::size_t> openPacket(std::span<uint8_t> packet, boost::asio::mutable_buffer out,
                                        adapter::Socksaddr& from);
  crypto::Aead& sessionAead(uint64_t sessionId);

  adapter::PacketConnPtr inner_;
  adapter::Socksaddr server_;
  Method method_;
  crypto::Bytes key_;
  UnixClock clock_;
  uint8_t sessionId_[8];
  uint64_t packetId_ = 0;
  std::optional<crypto::Aead> psk_;            // XChaCha20-Poly1305 with the key itself
  std::map<uint64_t, crypto::Aead> sessions_;  // 2022 AES body ciphers by session id
  std::vector<uint8_t> wbuf_, rbuf_;
};

}  // namespace engine::protocol::shadowsocks
