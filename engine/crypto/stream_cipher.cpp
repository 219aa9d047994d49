#include "engine/crypto/stream_cipher.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sodium.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/crypto/hash.h"

namespace engine::crypto {

namespace {

// Where a cipher comes from: an OpenSSL algorithm (by its fetch name), RC4 under an MD5 of key
// and IV, or one of libsodium's counter-mode stream functions.
enum class StreamBackend { kOpenSsl, kRc4Md5, kChaCha20, kChaCha20Ietf, kXChaCha20, kSalsa20 };

struct StreamEntry {
  StreamCipherSpec spec;
  StreamBackend backend;
  const char* openSslName;  // kOpenSsl and kRc4Md5
  bool legacy;              // only in OpenSSL's legacy provider
};

constexpr StreamEntry kStreamCiphers[] = {
    {{"aes-128-cfb", 16, 16}, StreamBackend::kOpenSsl, "AES-128-CFB", false},
    {{"aes-192-cfb", 24, 16}, StreamBackend::kOpenSsl, "AES-192-CFB", false},
    {{"aes-256-cfb", 32, 16}, StreamBackend::kOpenSsl, "AES-256-CFB", false},
    {{"aes-128-ctr", 16, 16}, StreamBackend::kOpenSsl, "AES-128-CTR", false},
    {{"aes-192-ctr", 24, 16}, StreamBackend::kOpenSsl, "AES-192-CTR", false},
    {{"aes-256-ctr", 32, 16}, StreamBackend::kOpenSsl, "AES-256-CTR", false},
    {{"camellia-128-cfb", 16, 16}, StreamBackend::kOpenSsl, "CAMELLIA-128-CFB", false},
    {{"camellia-192-cfb", 24, 16}, StreamBackend::kOpenSsl, "CAMELLIA-192-CFB", false},
    {{"camellia-256-cfb", 32, 16}, StreamBackend::kOpenSsl, "CAMELLIA-256-CFB", false},
    {{"bf-cfb", 16, 8}, StreamBackend::kOpenSsl, "BF-CFB", true},
    {{"rc4-md5", 16, 16}, StreamBackend::kRc4Md5, "RC4", true},
    {{"chacha20", 32, 8}, StreamBackend::kChaCha20, nullptr, false},
    {{"chacha20-ietf", 32, 12}, StreamBackend::kChaCha20Ietf, nullptr, false},
    {{"xchacha20", 32, 24}, StreamBackend::kXChaCha20, nullptr, false},
    {{"salsa20", 32, 8}, StreamBackend::kSalsa20, nullptr, false},
};

const StreamEntry& streamEntryOf(const StreamCipherSpec& spec) {
  for (const auto& e : kStreamCiphers)
    if (e.spec.name == spec.name) return e;
  throw std::invalid_argument("unknown stream cipher \"" + std::string(spec.name) + "\"");
}

// The algorithm by fetch name, fetched once per name and kept for the life of the process. The
// legacy provider is loaded the first time a legacy cipher is asked for; the default provider
// stays available beside it.
const EVP_CIPHER* fetchStreamCipher(const StreamEntry& e) {
  static std::mutex mu;
  static std::vector<std::pair<std::string, EVP_CIPHER*>>* cache =
      new std::vector<std::pair<std::string, EVP_CIPHER*>>;  // never freed: see above
  std::lock_guard lock(mu);
  for (auto& [name, cipher] : *cache)
    if (name == e.openSslName) return cipher;
  if (e.legacy) {
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    if (!legacy) {
      throw std::runtime_error("the OpenSSL legacy provider, needed for " +
                               std::string(e.spec.name) + ", cannot be loaded");
    }
  }
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, e.openSslName, nullptr);
  if (!cipher) {
    throw std::runtime_error("OpenSSL has no cipher " + std::string(e.openSslName) + " for " +
                             std::string(e.spec.name));
  }
  cache->emplace_back(e.openSslName, cipher);
  return cipher;
}

// libsodium's stream functions start at a 64-byte block boundary given by a block counter.
using SodiumStreamXor = void (*)(uint8_t* data, std::size_t n, const uint8_t* iv, uint64_t block,
                                 const uint8_t* key);

void sodiumChaCha20(uint8_t* d, std::size_t n, const uint8_t* iv, uint64_t block,
                    const uint8_t* key) {
  crypto_stream_chacha20_xor_ic(d, d, n, iv, block, key);
}
void sodiumChaCha20Ietf(uint8_t* d, std::size_t n, const uint8_t* iv, uint64_t block,
                        const uint8_t* key) {
  crypto_stream_chacha20_ietf_xor_ic(d, d, n, iv, uint32_t(block), key);
}
void sodiumXChaCha20(uint8_t* d, std::size_t n, const uint8_t* iv, uint64_t block,
                     const uint8_t* key) {
  crypto_stream_xchacha20_xor_ic(d, d, n, iv, block, key);
}
void sodiumSalsa20(uint8_t* d, std::size_t n, const uint8_t* iv, uint64_t block,
                   const uint8_t* key) {
  crypto_stream_salsa20_xor_ic(d, d, n, iv, block, key);
}

SodiumStreamXor sodiumStreamFunction(StreamBackend b) {
  switch (b) {
    case StreamBackend::kChaCha20:
      return sodiumChaCha20;
    case StreamBackend::kChaCha20Ietf:
      return sodiumChaCha20Ietf;
    case StreamBackend::kXChaCha20:
      return sodiumXChaCha20;
    case StreamBackend::kSalsa20:
      return sodiumSalsa20;
    default:
      return nullptr;
  }
}

}  // namespace

const StreamCipherSpec* streamCipherByName(std::string_view name) {
  for (const auto& e : kStreamCiphers)
    if (e.spec.name == name) return &e.spec;
  return nullptr;
}

struct StreamCipher::State {
  EVP_CIPHER_CTX* ctx = nullptr;
  SodiumStreamXor sodium = nullptr;
  std::vector<uint8_t> key, iv;
  uint64_t offset = 0;  // key stream bytes used so far (libsodium ciphers)
  ~State() {
    EVP_CIPHER_CTX_free(ctx);
    sodium_memzero(key.data(), key.size());
  }
};

StreamCipher::StreamCipher(const StreamCipherSpec& spec, std::span<const uint8_t> key,
                           std::span<const uint8_t> iv, Direction direction)
    : state_(std::make_unique<State>()) {
  const StreamEntry& e = streamEntryOf(spec);
  if (key.size() != spec.keyLen)
    throw std::invalid_argument("stream cipher key has the wrong length");
  if (iv.size() != spec.ivLen) throw std::invalid_argument("stream cipher IV has the wrong length");
  if (auto f = sodiumStreamFunction(e.backend)) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium initialisation failed");
    state_->sodium = f;
    state_->key.assign(key.begin(), key.end());
    state_->iv.assign(iv.begin(), iv.end());
    return;
  }
  const EVP_CIPHER* cipher = fetchStreamCipher(e);
  std::vector<uint8_t> k(key.begin(), key.end());
  const uint8_t* ivData = iv.data();
  if (e.backend == StreamBackend::kRc4Md5) {
    // RC4 has no IV: each session's key is MD5(key || IV).
    k.insert(k.end(), iv.begin(), iv.end());
    auto digest = md5(k);
    k.assign(digest.begin(), digest.end());
    ivData = nullptr;
  }
  state_->ctx = EVP_CIPHER_CTX_new();
  const int enc = direction == Direction::kEncrypt ? 1 : 0;
  bool ok = state_->ctx &&
            EVP_CipherInit_ex2(state_->ctx, cipher, nullptr, nullptr, enc, nullptr) &&
            EVP_CIPHER_CTX_set_key_length(state_->ctx, int(k.size())) &&
            EVP_CipherInit_ex2(state_->ctx, nullptr, k.data(), ivData, enc, nullptr);
  sodium_memzero(k.data(), k.size());
  if (!ok) throw std::runtime_error("cannot set up the " + std::string(spec.name) + " cipher");
}

StreamCipher::~StreamCipher() = default;
StreamCipher::StreamCipher(StreamCipher&&) noexcept = default;
StreamCipher& StreamCipher::operator=(StreamCipher&&) noexcept = default;

void StreamCipher::apply(std::span<uint8_t> data) {
  State& s = *state_;
  if (data.empty()) return;
  if (s.ctx) {
    // Stream modes write exactly as many bytes as they read; `int` bounds one update.
    std::size_t done = 0;
    while (done < data.size()) {
      int n = int(std::min<std::size_t>(data.size() - done, 1 << 30));
      int out = 0;
      if (!EVP_CipherUpdate(s.ctx, data.data() + done, &out, data.data() + done, n) || out != n) {
        throw std::runtime_error("stream cipher update failed");
      }
      done += std::size_t(n);
    }
    return;
  }
  // A call that starts inside a 64-byte block runs that block on a copy placed at its offset.
  uint8_t* p = data.data();
  std::size_t n = data.size();
  std::size_t within = std::size_t(s.offset % 64);
  if (within != 0) {
    uint8_t block[64] = {};
    std::size_t take = std::min(n, 64 - within);
    std::memcpy(block + within, p, take);
    s.sodium(block, 64, s.iv.data(), s.offset / 64, s.key.data());
    std::memcpy(p, block + within, take);
    p += take;
    n -= take;
    s.offset += take;
  }
  if (n > 0) {
    s.sodium(p, n, s.iv.data(), s.offset / 64, s.key.data());
    s.offset += n;
  }
}

}  // namespace engine::crypto
