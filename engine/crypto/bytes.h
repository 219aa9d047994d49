// Byte buffers and their hexadecimal text form, shared by the crypto helpers and the protocols.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"

namespace engine::crypto {

using Bytes = std::vector<uint8_t>;

inline std::string toHex(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(data.size() * 2);
  for (uint8_t b : data) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// Throws std::invalid_argument on an odd length or a non-hex digit.
inline Bytes fromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) throw std::invalid_argument("odd-length hex text");
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("invalid hex digit");
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

// A UUID in its text form as 16 bytes, hyphens left out wherever they stand (so ids the stored
// configurations hold with hyphens out of place keep working); empty when malformed.
inline Bytes parseUuid(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != '-') digits.push_back(c);
  }
  auto id = base::parseUuid(digits);
  return id ? Bytes(id->begin(), id->end()) : Bytes();
}

// A proxy user id as 16 bytes: the UUID it writes (as parseUuid reads it), or for other text the
// name-based UUID of the text (base::userIdUuid); empty for an empty text.
inline Bytes userIdBytes(std::string_view text) {
  Bytes id = parseUuid(text);
  if (!id.empty()) return id;
  auto named = base::userIdUuid(text);
  return named ? Bytes(named->begin(), named->end()) : Bytes();
}

inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace engine::crypto
