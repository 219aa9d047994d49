// BLAKE3 hashing: plain hash, keyed hash and key derivation, each with extendable output.
// A portable single-threaded implementation of the published algorithm; used for the session
// subkeys of the 2022 shadowsocks methods. Hasher objects are cheap, copyable and not shared
// between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace engine::crypto {

class Blake3 {
 public:
  static constexpr std::size_t kKeyLen = 32;
  static constexpr std::size_t kOutLen = 32;

  // Plain hash.
  Blake3();
  // Keyed hash with a 32-byte key.
  static Blake3 keyed(std::span<const uint8_t, kKeyLen> key);
  // Key derivation: the context string selects the purpose; feed the key material with update().
  static Blake3 deriveKey(std::string_view context);

  void update(std::span<const uint8_t> data);
  void update(std::string_view data) {
    update(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // Writes out.size() bytes of output; the hasher may keep being updated afterwards.
  void finalize(std::span<uint8_t> out) const;
  std::array<uint8_t, kOutLen> finalize() const;

 private:
  struct ChunkState {
    std::array<uint32_t, 8> cv;
    uint64_t chunkCounter = 0;
    std::array<uint8_t, 64> block{};
    uint8_t blockLen = 0;
    uint8_t blocksCompressed = 0;
    uint32_t flags = 0;
    std::size_t len() const { return 64 * std::size_t(blocksCompressed) + blockLen; }
  };
  Blake3(const std::array<uint32_t, 8>& key, uint32_t flags);
  void pushChunkCv(std::array<uint32_t, 8> cv, uint64_t totalChunks);

  std::array<uint32_t, 8> key_;
  uint32_t flags_;
  ChunkState chunk_;
  std::array<std::array<uint32_t, 8>, 54> stack_;
  std::size_t stackLen_ = 0;
};

// derive_key(context, material) with a 32-byte result, the form key schedules use.
std::array<uint8_t, 32> blake3DeriveKey(std::string_view context,
                                        std::span<const uint8_t> material);

}  // namespace engine::crypto
