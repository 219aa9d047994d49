#include "engine/protocol/vmess/vmess_legacy.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "engine/crypto/hash.h"

namespace engine::protocol::vmess::legacy {

namespace {

std::array<uint8_t, 8> bigEndian(uint64_t v) {
  std::array<uint8_t, 8> b;
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (56 - 8 * i));
  return b;
}

}  // namespace

std::array<uint8_t, 16> authHash(std::span<const uint8_t> uuid, uint64_t timestamp) {
  auto ts = bigEndian(timestamp);
  std::array<uint8_t, 16> out{};
  unsigned len = 0;
  if (!HMAC(EVP_md5(), uuid.data(), int(uuid.size()), ts.data(), ts.size(), out.data(), &len) ||
      len != out.size()) {
    throw std::runtime_error("vmess: HMAC-MD5 failed");
  }
  return out;
}

std::array<uint8_t, 16> commandIv(uint64_t timestamp) {
  auto ts = bigEndian(timestamp);
  uint8_t four[32];
  for (int i = 0; i < 4; ++i) std::copy(ts.begin(), ts.end(), four + 8 * i);
  return crypto::md5(four);
}

struct Aes128Cfb::State {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~State() { EVP_CIPHER_CTX_free(ctx); }
};

Aes128Cfb::Aes128Cfb(std::span<const uint8_t> key, std::span<const uint8_t> iv, bool encrypt)
    : state_(std::make_unique<State>()) {
  if (key.size() != 16 || iv.size() != 16) throw std::invalid_argument("aes-128-cfb: bad key/iv");
  if (!state_->ctx || EVP_CipherInit_ex(state_->ctx, EVP_aes_128_cfb128(), nullptr, key.data(),
                                        iv.data(), encrypt ? 1 : 0) != 1) {
    throw std::runtime_error("aes-128-cfb: cipher set-up failed");
  }
}

Aes128Cfb::~Aes128Cfb() = default;

void Aes128Cfb::apply(std::span<uint8_t> data) {
  int outLen = 0;
  if (data.empty()) return;
  if (EVP_CipherUpdate(state_->ctx, data.data(), &outLen, data.data(), int(data.size())) != 1 ||
      std::size_t(outLen) != data.size()) {
    throw std::runtime_error("aes-128-cfb: update failed");
  }
}

}  // namespace engine::protocol::vmess::legacy
