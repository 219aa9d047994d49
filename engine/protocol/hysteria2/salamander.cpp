#include "engine/protocol/hysteria2/salamander.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "engine/exec/coro_warnings.h"
#include "engine/crypto/hash.h"

namespace engine::protocol::hysteria2 {

SaltedXor::SaltedXor(std::string password, std::size_t saltSize, Hash hash)
    : password_(std::move(password)), saltSize_(saltSize), hash_(hash) {
  if (password_.empty()) throw std::invalid_argument("obfs.password is empty");
  if (saltSize_ == 0 || saltSize_ > kMaxSaltSize) throw std::invalid_argument("bad salt size");
}

std::array<uint8_t, 32> SaltedXor::keyOf(std::span<const uint8_t> salt) const {
  std::array<uint8_t, 32> key;
  if (hash_ == Hash::sha256) {
    std::vector<uint8_t> material(password_.begin(), password_.end());
    material.insert(material.end(), salt.begin(), salt.end());
    return crypto::sha256(material);
  }
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, key.size());
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(password_.data()),
                            password_.size());
  crypto_generichash_update(&st, salt.data(), salt.size());
  crypto_generichash_final(&st, key.data(), key.size());
  return key;
}

void SaltedXor::obfuscate(std::span<const uint8_t> packet, std::span<const uint8_t> salt,
                          std::vector<uint8_t>& out) const {
  const auto key = keyOf(salt.first(saltSize_));
  out.resize(saltSize_ + packet.size());
  std::memcpy(out.data(), salt.data(), saltSize_);
  for (std::size_t i = 0; i < packet.size(); ++i) out[saltSize_ + i] = packet[i] ^ key[i % 32];
}

bool SaltedXor::deobfuscate(std::span<const uint8_t> in, std::vector<uint8_t>& out) const {
  if (in.size() < saltSize_) return false;
  const auto key = keyOf(in.first(saltSize_));
  out.resize(in.size() - saltSize_);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = in[saltSize_ + i] ^ key[i % 32];
  return true;
}

SaltedXorPacketConn::SaltedXorPacketConn(adapter::PacketConnPtr inner, SaltedXor obfuscation)
    : inner_(std::move(inner)), obfuscation_(std::move(obfuscation)), in_(65536) {}

adapter::Task<std::size_t> SaltedXorPacketConn::readFrom(boost::asio::mutable_buffer buf,
                                                         adapter::Socksaddr& from) {
  for (;;) {
    std::size_t n = co_await inner_->readFrom(boost::asio::buffer(in_), from);
    if (!obfuscation_.deobfuscate(std::span(in_).first(n), plain_)) continue;
    std::size_t m = std::min(plain_.size(), buf.size());
    std::memcpy(buf.data(), plain_.data(), m);
    co_return m;
  }
}

adapter::Task<void> SaltedXorPacketConn::writeTo(boost::asio::const_buffer buf,
                                                 const adapter::Socksaddr& to) {
  const boost::asio::const_buffer one[] = {buf};
  co_await writeBatchTo(one, to);
}

adapter::Task<void> SaltedXorPacketConn::writeBatchTo(
    std::span<const boost::asio::const_buffer> bufs, const adapter::Socksaddr& to) {
  if (out_.size() < bufs.size()) out_.resize(bufs.size());
  std::vector<boost::asio::const_buffer> sealed;
  sealed.reserve(bufs.size());
  uint8_t salt[SaltedXor::kMaxSaltSize];
  const std::span<uint8_t> saltOfPacket(salt, obfuscation_.saltSize());
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    crypto::randomBytes(saltOfPacket);
    obfuscation_.obfuscate({static_cast<const uint8_t*>(bufs[i].data()), bufs[i].size()},
                           saltOfPacket, out_[i]);
    sealed.emplace_back(out_[i].data(), out_[i].size());
  }
  co_await inner_->writeBatchTo(sealed, to);
}

}  // namespace engine::protocol::hysteria2
