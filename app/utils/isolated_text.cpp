#include "app/utils/isolated_text.h"

namespace app::utils {
namespace {

constexpr std::string_view kFirstStrongIsolate = "\xE2\x81\xA8";  // U+2068
constexpr std::string_view kPopIsolate = "\xE2\x81\xA9";          // U+2069

// Whether the three bytes at `p` encode U+202A-U+202E or U+2066-U+2069.
bool isDirectionControl(std::string_view s, std::size_t p) {
  if (p + 2 >= s.size() || s[p] != '\xE2') return false;
  const auto second = static_cast<unsigned char>(s[p + 1]);
  const auto third = static_cast<unsigned char>(s[p + 2]);
  return (second == 0x80 && third >= 0xAA && third <= 0xAE) ||
         (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

}  // namespace

std::string isolatedText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + kFirstStrongIsolate.size() + kPopIsolate.size());
  out += kFirstStrongIsolate;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isDirectionControl(text, i)) {
      i += 2;
      continue;
    }
    out += text[i];
  }
  out += kPopIsolate;
  return out;
}

}  // namespace app::utils
