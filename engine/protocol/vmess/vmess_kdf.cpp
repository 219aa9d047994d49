#include "engine/protocol/vmess/vmess_kdf.h"

#include <vector>

#include "engine/crypto/hash.h"

namespace engine::protocol::vmess {

namespace {

constexpr std::size_t kBlock = 64;

// The hash function of nesting `level`: level 0 is SHA-256, level i is HMAC over level i-1 with
// the i-th key.
std::array<uint8_t, 32> nestedHash(const std::vector<std::span<const uint8_t>>& keys,
                                   std::size_t level, std::span<const uint8_t> data) {
  if (level == 0) return crypto::sha256(data);
  auto key = keys[level - 1];
  uint8_t k[kBlock] = {};
  if (key.size() > kBlock) {
    auto h = nestedHash(keys, level - 1, key);
    std::copy(h.begin(), h.end(), k);
  } else {
    std::copy(key.begin(), key.end(), k);
  }
  std::vector<uint8_t> inner(kBlock + data.size());
  for (std::size_t i = 0; i < kBlock; ++i) inner[i] = k[i] ^ 0x36;
  std::copy(data.begin(), data.end(), inner.begin() + kBlock);
  auto innerHash = nestedHash(keys, level - 1, inner);
  std::vector<uint8_t> outer(kBlock + innerHash.size());
  for (std::size_t i = 0; i < kBlock; ++i) outer[i] = k[i] ^ 0x5c;
  std::copy(innerHash.begin(), innerHash.end(), outer.begin() + kBlock);
  return nestedHash(keys, level - 1, outer);
}

}  // namespace

std::array<uint8_t, 32> kdf(std::span<const uint8_t> key,
                            std::initializer_list<std::span<const uint8_t>> path) {
  static constexpr std::string_view kRoot = "VMess AEAD KDF";
  std::vector<std::span<const uint8_t>> keys{crypto::asBytes(kRoot)};
  keys.insert(keys.end(), path.begin(), path.end());
  return nestedHash(keys, keys.size(), key);
}

crypto::Bytes kdf16(std::span<const uint8_t> key,
                    std::initializer_list<std::span<const uint8_t>> path) {
  auto full = kdf(key, path);
  return crypto::Bytes(full.begin(), full.begin() + 16);
}

std::array<uint8_t, 16> cmdKey(std::span<const uint8_t> uuid) {
  static constexpr std::string_view kSalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  crypto::Bytes b(uuid.begin(), uuid.end());
  b.insert(b.end(), kSalt.begin(), kSalt.end());
  return crypto::md5(b);
}

}  // namespace engine::protocol::vmess
