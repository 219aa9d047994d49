// Network byte order read from wire text: the one helper the sniffers and DNS option readers use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace engine::adapter {

// The big-endian 16-bit value at `s[p]` and `s[p + 1]`; the caller has checked both are there.
inline uint16_t readBe16(std::string_view s, std::size_t p) {
  return static_cast<uint16_t>((uint8_t(s[p]) << 8) | uint8_t(s[p + 1]));
}

}  // namespace engine::adapter
