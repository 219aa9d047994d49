#include "engine/protocol/hysteria2/salamander.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "engine/adapter/coro_warnings.h"
#include "engine/crypto/hash.h"

namespace engine::protocol::hysteria2 {

Salamander::Salamander(std::string password) : password_(std::move(password)) {
  if (password_.empty()) throw std::invalid_argument("obfs.password is empty");
}

std::array<uint8_t, 32> Salamander::keyOf(std::span<const uint8_t> salt) const {
  std::array<uint8_t, 32> key;
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, key.size());
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(password_.data()),
                            password_.size());
  crypto_generichash_update(&st, salt.data(), salt.size());
  crypto_generichash_final(&st, key.data(), key.size());
  return key;
}

void Salamander::obfuscate(std::span<const uint8_t> packet, std::span<const uint8_t> salt,
                           std::vector<uint8_t>& out) const {
  const auto key = keyOf(salt);
  out.resize(kSaltSize + packet.size());
  std::memcpy(out.data(), salt.data(), kSaltSize);
  for (std::size_t i = 0; i < packet.size(); ++i) out[kSaltSize + i] = packet[i] ^ key[i % 32];
}

bool Salamander::deobfuscate(std::span<const uint8_t> in, std::vector<uint8_t>& out) const {
  if (in.size() < kSaltSize) return false;
  const auto key = keyOf(in.first(kSaltSize));
  out.resize(in.size() - kSaltSize);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = in[kSaltSize + i] ^ key[i % 32];
  return true;
}

SalamanderPacketConn::SalamanderPacketConn(adapter::PacketConnPtr inner, Salamander salamander)
    : inner_(std::move(inner)), salamander_(std::move(salamander)), in_(65536) {}

adapter::Task<std::size_t> SalamanderPacketConn::readFrom(boost::asio::mutable_buffer buf,
                                                          adapter::Socksaddr& from) {
  for (;;) {
    std::size_t n = co_await inner_->readFrom(boost::asio::buffer(in_), from);
    if (!salamander_.deobfuscate(std::span(in_).first(n), plain_)) continue;
    std::size_t m = std::min(plain_.size(), buf.size());
    std::memcpy(buf.data(), plain_.data(), m);
    co_return m;
  }
}

adapter::Task<void> SalamanderPacketConn::writeTo(boost::asio::const_buffer buf,
                                                  const adapter::Socksaddr& to) {
  const boost::asio::const_buffer one[] = {buf};
  co_await writeBatchTo(one, to);
}

adapter::Task<void> SalamanderPacketConn::writeBatchTo(
    std::span<const boost::asio::const_buffer> bufs, const adapter::Socksaddr& to) {
  if (out_.size() < bufs.size()) out_.resize(bufs.size());
  std::vector<boost::asio::const_buffer> sealed;
  sealed.reserve(bufs.size());
  uint8_t salt[Salamander::kSaltSize];
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    crypto::randomBytes(salt);
    salamander_.obfuscate({static_cast<const uint8_t*>(bufs[i].data()), bufs[i].size()}, salt,
                          out_[i]);
    sealed.emplace_back(out_[i].data(), out_[i].size());
  }
  co_await inner_->writeBatchTo(sealed, to);
}

}  // namespace engine::protocol::hysteria2
