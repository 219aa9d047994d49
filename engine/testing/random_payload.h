// Payloads for transfer tests: fresh random bytes from the system's generator (never a repeated
// pattern, which a fault that shifts or repeats data could pass) and their SHA-256, to compare what
// arrived with what was sent.
#pragma once

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstddef>
#include <string>

namespace engine::testing {

inline std::string randomBytes(std::size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// The digest as raw bytes.
inline std::string sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

}  // namespace engine::testing
