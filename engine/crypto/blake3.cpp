#include "engine/crypto/blake3.h"

#include <algorithm>
#include <cstring>

namespace engine::crypto {

namespace {

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

enum : uint32_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
  kKeyedHash = 1 << 4,
  kDeriveKeyContext = 1 << 5,
  kDeriveKeyMaterial = 1 << 6,
};

constexpr std::size_t kChunkLen = 1024;

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The compression function: 16 output words from a chaining value and one 64-byte block.
std::array<uint32_t, 16> compress(const std::array<uint32_t, 8>& cv, const uint8_t* block,
                                  uint64_t counter, uint32_t blockLen, uint32_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  uint32_t s[16] = {cv[0],
                    cv[1],
                    cv[2],
                    cv[3],
                    cv[4],
                    cv[5],
                    cv[6],
                    cv[7],
                    kIv[0],
                    kIv[1],
                    kIv[2],
                    kIv[3],
                    uint32_t(counter),
                    uint32_t(counter >> 32),
                    blockLen,
                    flags};
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    if (round < 6) {
      uint32_t p[16];
      for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
      std::memcpy(m, p, sizeof m);
    }
  }
  std::array<uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

std::array<uint32_t, 8> first8(const std::array<uint32_t, 16>& w) {
  std::array<uint32_t, 8> r;
  std::copy_n(w.begin(), 8, r.begin());
  return r;
}

// What the last compression of a node needs; the root node is compressed again per output block.
struct Output {
  std::array<uint32_t, 8> cv;
  std::array<uint8_t, 64> block;
  uint64_t counter;
  uint32_t blockLen;
  uint32_t flags;

  std::array<uint32_t, 8> chainingValue() const {
    return first8(compress(cv, block.data(), counter, blockLen, flags));
  }
  void rootBytes(std::span<uint8_t> out) const {
    uint64_t blockCounter = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      auto words = compress(cv, block.data(), blockCounter++, blockLen, flags | kRoot);
      uint8_t bytes[64];
      for (int i = 0; i < 16; ++i) store32(bytes + 4 * i, words[i]);
      std::size_t take = std::min<std::size_t>(64, out.size() - pos);
      std::memcpy(out.data() + pos, bytes, take);
      pos += take;
    }
  }
};

Output parentOutput(const std::array<uint32_t, 8>& left, const std::array<uint32_t, 8>& right,
                    const std::array<uint32_t, 8>& key, uint32_t flags) {
  Output o{key, {}, 0, 64, flags | kParent};
  for (int i = 0; i < 8; ++i) {
    store32(o.block.data() + 4 * i, left[i]);
    store32(o.block.data() + 32 + 4 * i, right[i]);
  }
  return o;
}

}  // namespace

Blake3::Blake3() : Blake3(kIv, 0) {}

Blake3::Blake3(const std::array<uint32_t, 8>& key, uint32_t flags) : key_(key), flags_(flags) {
  chunk_.cv = key;
  chunk_.flags = flags;
}

Blake3 Blake3::keyed(std::span<const uint8_t, kKeyLen> key) {
  std::array<uint32_t, 8> k;
  for (int i = 0; i < 8; ++i) k[i] = load32(key.data() + 4 * i);
  return Blake3(k, kKeyedHash);
}

Blake3 Blake3::deriveKey(std::string_view context) {
  Blake3 ctx(kIv, kDeriveKeyContext);
  ctx.update(context);
  auto contextKey = ctx.finalize();
  std::array<uint32_t, 8> k;
  for (int i = 0; i < 8; ++i) k[i] = load32(contextKey.data() + 4 * i);
  return Blake3(k, kDeriveKeyMaterial);
}

void Blake3::pushChunkCv(std::array<uint32_t, 8> cv, uint64_t totalChunks) {
  // Merge completed subtrees: each trailing zero bit of the chunk count closes one level.
  while ((totalChunks & 1) == 0) {
    cv = parentOutput(stack_[--stackLen_], cv, key_, flags_).chainingValue();
    totalChunks >>= 1;
  }
  stack_[stackLen_++] = cv;
}

void Blake3::update(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    if (chunk_.len() == kChunkLen) {
      // The chunk is complete and more input follows, so it is not the root.
      Output o{chunk_.cv, chunk_.block, chunk_.chunkCounter, chunk_.blockLen,
               chunk_.flags | kChunkEnd | (chunk_.blocksCompressed == 0 ? kChunkStart : 0u)};
      uint64_t total = chunk_.chunkCounter + 1;
      pushChunkCv(o.chainingValue(), total);
      chunk_ = ChunkState{};
      chunk_.cv = key_;
      chunk_.chunkCounter = total;
      chunk_.flags = flags_;
    }
    if (chunk_.blockLen == 64) {
      uint32_t f = chunk_.flags | (chunk_.blocksCompressed == 0 ? kChunkStart : 0u);
      chunk_.cv = first8(compress(chunk_.cv, chunk_.block.data(), chunk_.chunkCounter, 64, f));
      ++chunk_.blocksCompressed;
      chunk_.blockLen = 0;
      chunk_.block.fill(0);
    }
    std::size_t want = std::min<std::size_t>(64 - chunk_.blockLen, kChunkLen - chunk_.len());
    std::size_t take = std::min(want, n);
    std::memcpy(chunk_.block.data() + chunk_.blockLen, p, take);
    chunk_.blockLen = uint8_t(chunk_.blockLen + take);
    p += take;
    n -= take;
  }
}

void Blake3::finalize(std::span<uint8_t> out) const {
  Output o{chunk_.cv, chunk_.block, chunk_.chunkCounter, chunk_.blockLen,
           chunk_.flags | kChunkEnd | (chunk_.blocksCompressed == 0 ? kChunkStart : 0u)};
  for (std::size_t i = stackLen_; i > 0; --i) {
    o = parentOutput(stack_[i - 1], o.chainingValue(), key_, flags_);
  }
  o.rootBytes(out);
}

std::array<uint8_t, Blake3::kOutLen> Blake3::finalize() const {
  std::array<uint8_t, kOutLen> out;
  finalize(out);
  return out;
}

std::array<uint8_t, 32> blake3DeriveKey(std::string_view context,
                                        std::span<const uint8_t> material) {
  auto h = Blake3::deriveKey(context);
  h.update(material);
  return h.finalize();
}

}  // namespace engine::crypto
