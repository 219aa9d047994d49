#include "base/base64.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace base {
namespace {

void initSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium initialisation failed");
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> data, Base64Form form) {
  int variant = form == Base64Form::kUrlSafeNoPadding ? sodium_base64_VARIANT_URLSAFE_NO_PADDING
                                                      : sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_ENCODED_LEN(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string base64Encode(std::string_view bytes, Base64Form form) {
  return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                      form);
}

std::vector<std::uint8_t> base64Decode(std::string_view text) {
  initSodium();
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    throw std::invalid_argument("invalid base64 text");
  }
  out.resize(len);
  return out;
}

std::size_t base64DecodeGroups(std::string_view text, std::string& out) {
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

}  // namespace base
