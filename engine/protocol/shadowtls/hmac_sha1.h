// HMAC-SHA1 kept running over a stream of bytes, the authenticator ShadowTLS signs with: the
// state goes on across frames, and a digest is taken from a copy without ending it. Copyable.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace engine::protocol::shadowtls {

class HmacSha1 {
 public:
  explicit HmacSha1(std::string_view key);
  HmacSha1(const HmacSha1& other);
  HmacSha1& operator=(const HmacSha1& other);
  HmacSha1(HmacSha1&&) noexcept = default;
  HmacSha1& operator=(HmacSha1&&) noexcept = default;
  ~HmacSha1();

  void update(std::span<const uint8_t> data);
  // The digest of everything fed so far; the state goes on.
  std::array<uint8_t, 20> digest() const;
  // The first four bytes of the digest the state would have after `data`, without feeding it.
  std::array<uint8_t, 4> peek4(std::span<const uint8_t> data) const;

 private:
  struct Free {
    void operator()(EVP_MAC_CTX* c) const noexcept;
  };
  std::unique_ptr<EVP_MAC_CTX, Free> ctx_;
};

}  // namespace engine::protocol::shadowtls
