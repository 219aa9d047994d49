// Salted XOR obfuscation of every UDP packet of a QUIC proxy connection: a packet goes as a
// random salt followed by the QUIC packet XORed with a 32-byte hash of (password || salt), the
// 32 bytes repeated. Packets shorter than the salt are not of ours and are dropped.
//   Hysteria2's "salamander": an 8-byte salt and BLAKE2b-256.
//   Hysteria's "obfs": a 16-byte salt and SHA-256.
//
// SaltedXorPacketConn wraps the datagram connection the QUIC connection sends on; threads and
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

class SaltedXor {
 public:
  enum class Hash { blake2b256, sha256 };
  static constexpr std::size_t kMaxSaltSize = 32;
  // Throws std::invalid_argument for an empty password or a salt size out of 1..kMaxSaltSize.
  SaltedXor(std::string password, std::size_t saltSize, Hash hash);

  std::size_t saltSize() const { return saltSize_; }
  // salt || (packet XOR key stream); `salt` is saltSize() bytes.
  void obfuscate(std::span<const uint8_t> packet, std::span<const uint8_t> salt,
                 std::vector<uint8_t>& out) const;
  // The packet inside `in`, or false when `in` is shorter than the salt.
  bool deobfuscate(std::span<const uint8_t> in, std::vector<uint8_t>& out) const;

 private:
  std::array<uint8_t, 32> keyOf(std::span<const uint8_t> salt) const;
  std::string password_;
  std::size_t saltSize_;
  Hash hash_;
};

class Salamander final : public SaltedXor {
 public:
  static constexpr std::size_t kSaltSize = 8;
  explicit Salamander(std::string password)
      : SaltedXor(std::move(password), kSaltSize, Hash::blake2b256) {}
};

class SaltedXorPacketConn final : public adapter::PacketConn {
 public:
  SaltedXorPacketConn(adapter::PacketConnPtr inner, SaltedXor obfuscation);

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
  SaltedXor obfuscation_;
  std::vector<uint8_t> in_, plain_;
  std::vector<std::vector<uint8_t>> out_;
};

}  // namespace engine::protocol::hysteria2
