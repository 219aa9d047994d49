// "salamander" obfuscation of every UDP packet of a Hysteria2 connection: a packet goes as an
// 8-byte random salt followed by the QUIC packet XORed with BLAKE2b-256(password || salt),
// the 32 bytes repeated. Packets shorter than the salt are not of ours and are dropped.
//
// SalamanderPacketConn wraps the datagram connection the QUIC connection sends on; threads and
// contract as the wrapped connection's. It offers no plain udpSocket(): a packet sent around it
// would go unobfuscated.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/adapter/stream.h"

namespace engine::protocol::hysteria2 {

class Salamander {
 public:
  static constexpr std::size_t kSaltSize = 8;
  // Throws std::invalid_argument for an empty password.
  explicit Salamander(std::string password);

  // salt || (packet XOR key stream); `salt` is kSaltSize bytes.
  void obfuscate(std::span<const uint8_t> packet, std::span<const uint8_t> salt,
                 std::vector<uint8_t>& out) const;
  // The packet inside `in`, or false when `in` is shorter than the salt.
  bool deobfuscate(std::span<const uint8_t> in, std::vector<uint8_t>& out) const;

 private:
  std::array<uint8_t, 32> keyOf(std::span<const uint8_t> salt) const;
  std::string password_;
};

class SalamanderPacketConn final : public adapter::PacketConn {
 public:
  SalamanderPacketConn(adapter::PacketConnPtr inner, Salamander salamander);

  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readFrom(boost::asio::mutable_buffer buf,
                                      adapter::Socksaddr& from) override;
  adapter::Task<void> writeTo(boost::asio::const_buffer buf, const adapter::Socksaddr& to) override;
  adapter::Task<void> writeBatchTo(std::span<const boost::asio::const_buffer> bufs,
                                   const adapter::Socksaddr& to) override;
  void close() noexcept override { inner_->close(); }
  void setReceiveBuffer(std::size_t bytes) noexcept override { inner_->setReceiveBuffer(bytes); }

 private:
  adapter::PacketConnPtr inner_;
  Salamander salamander_;
  std::vector<uint8_t> in_, plain_;
  std::vector<std::vector<uint8_t>> out_;
};

}  // namespace engine::protocol::hysteria2
