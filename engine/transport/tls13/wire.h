// Bounds-checked reading and length-prefixed writing of TLS wire structures. A read past the end
// throws WireError, which the handshake reports as a malformed message from the server.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "engine/crypto/bytes.h"

namespace engine::transport::tls13 {

struct WireError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> data) : data_(data) {}
  bool empty() const { return pos_ == data_.size(); }
  std::size_t left() const { return data_.size() - pos_; }
  uint8_t u8() { return take(1)[0]; }
  uint16_t u16() {
    auto b = take(2);
    return uint16_t(b[0] << 8 | b[1]);
  }
  uint32_t u24() {
    auto b = take(3);
    return uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
  }
  std::span<const uint8_t> take(std::size_t n) {
    if (n > left()) throw WireError("truncated");
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // A vector with a length prefix of `lenBytes` bytes, as a reader of its own.
  WireReader vec(int lenBytes) {
    std::size_t n = lenBytes == 1 ? u8() : lenBytes == 2 ? u16() : u24();
    return WireReader(take(n));
  }
  std::span<const uint8_t> rest() { return take(left()); }
  void expectEnd() const {
    if (!empty()) throw WireError("trailing bytes");
  }

 private:
  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
};

inline void putU8(crypto::Bytes& out, uint8_t v) { out.push_back(v); }
inline void putU16(crypto::Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
inline void putU24(crypto::Bytes& out, uint32_t v) {
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
inline void putBytes(crypto::Bytes& out, std::span<const uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}

// Opens a vector with a `lenBytes`-byte length prefix; close() fills the prefix in.
class LengthPrefix {
 public:
  LengthPrefix(crypto::Bytes& out, int lenBytes) : out_(out), at_(out.size()), len_(lenBytes) {
    out.insert(out.end(), std::size_t(lenBytes), 0);
  }
  void close() {
    std::size_t n = out_.size() - at_ - std::size_t(len_);
    for (int i = 0; i < len_; ++i) out_[at_ + std::size_t(i)] = uint8_t(n >> (8 * (len_ - 1 - i)));
  }

 private:
  crypto::Bytes& out_;
  std::size_t at_;
  int len_;
};

}  // namespace engine::transport::tls13
