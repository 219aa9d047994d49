// The legacy VMess request header, sent when "alter_id" is above 0. The request opens with a
// 16-byte auth, HMAC-MD5 keyed with the user id over the big-endian 8-byte timestamp; the command
// follows encrypted with AES-128-CFB under the command key and the IV MD5(timestamp x 4). The
// response header comes back AES-128-CFB encrypted under MD5 of the request body key and IV.
// These are weak primitives, run only because servers still speak them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace engine::protocol::vmess::legacy {

std::array<uint8_t, 16> authHash(std::span<const uint8_t> uuid, uint64_t timestamp);
std::array<uint8_t, 16> commandIv(uint64_t timestamp);

// One AES-128-CFB (128-bit feedback) stream in one direction; successive apply() calls continue
// the stream. Not shared between threads.
class Aes128Cfb {
 public:
  Aes128Cfb(std::span<const uint8_t> key, std::span<const uint8_t> iv, bool encrypt);
  ~Aes128Cfb();
  Aes128Cfb(const Aes128Cfb&) = delete;
  Aes128Cfb& operator=(const Aes128Cfb&) = delete;
  void apply(std::span<uint8_t> data);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace engine::protocol::vmess::legacy
