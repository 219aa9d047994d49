#include "tarnwick-core/config/base64.h"

#include <cstdint>

namespace tarnwick::config {
namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::size_t decodeBase64Groups(std::string_view text, std::string& out) {
  std::size_t used = 0;
  while (used + 4 <= text.size()) {
    std::uint32_t n = 0;
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[used + static_cast<std::size_t>(k)];
      int v = 0;
      if (c == '=') {
        if (k < 2) return used;  // padding only in the last two places
        ++padding;
      } else {
        if (padding > 0) return used;  // data after padding
        v = base64Value(c);
        if (v < 0) return used;
      }
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(n & 0xff));
    used += 4;
    if (padding > 0) break;
  }
  return used;
}

}  // namespace tarnwick::config
