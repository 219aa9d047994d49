// The unauthenticated stream ciphers of the old shadowsocks methods (AES and Camellia in CFB,
// AES in CTR, Blowfish CFB, RC4 keyed with MD5(key || IV), and the ChaCha20/Salsa20 family), by
// method name. Block modes come from OpenSSL (Blowfish and RC4 from its legacy provider, loaded
// the first time such a cipher is made), the ChaCha20 and Salsa20 variants from libsodium. A
// StreamCipher holds one key stream position for one direction; it is not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace engine::crypto {

struct StreamCipherSpec {
  std::string_view name;  // the method name, e.g. "aes-256-cfb"
  std::size_t keyLen;
  std::size_t ivLen;
};

// Null for a name that is not one of the stream methods.
const StreamCipherSpec* streamCipherByName(std::string_view name);

class StreamCipher {
 public:
  enum class Direction { kEncrypt, kDecrypt };

  // Throws std::invalid_argument for a key or IV of the wrong length, std::runtime_error when the
  // library refuses the cipher (e.g. no legacy provider installed).
  StreamCipher(const StreamCipherSpec& spec, std::span<const uint8_t> key,
               std::span<const uint8_t> iv, Direction direction);
  ~StreamCipher();
  StreamCipher(StreamCipher&&) noexcept;
  StreamCipher& operator=(StreamCipher&&) noexcept;

  // Encrypts or decrypts `data` in place, continuing the key stream where the last call ended.
  void apply(std::span<uint8_t> data);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace engine::crypto
