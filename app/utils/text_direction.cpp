#include "app/utils/text_direction.h"

#include <gtk/gtk.h>

#include <cstdint>
#include <vector>

namespace app::utils {

namespace {

// Code points of a UTF-8 text; invalid bytes become U+FFFD.
std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      ok = ok && (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    out.push_back(ok ? cp : 0xFFFD);
    i += ok ? len : 1;
  }
  return out;
}

// Strongly right-to-left: Hebrew, Arabic, Syriac, Thaana, NKo and related blocks, and the
// Hebrew and Arabic presentation forms.
bool isRtl(char32_t c) {
  return (c >= 0x0591 && c <= 0x07FF) || (c >= 0xFB1D && c <= 0xFDFD) ||
         (c >= 0xFE70 && c <= 0xFEFC) || (c >= 0x10800 && c <= 0x10FFF) ||
         (c >= 0x1E800 && c <= 0x1EFFF);
}

// Strongly left-to-right letters: Latin and the other left-to-right scripts.
bool isLtr(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0x00C0 && c <= 0x00D6) ||
         (c >= 0x00D8 && c <= 0x00F6) || (c >= 0x00F8 && c <= 0x02B8) ||
         (c >= 0x0300 && c <= 0x0590) || (c >= 0x0800 && c <= 0x1FFF) || c == 0x200E ||
         (c >= 0x2C00 && c <= 0xFB1C) || (c >= 0xFDFE && c <= 0xFE6F) ||
         (c >= 0xFEFD && c <= 0xFFFF && c != 0xFFFD) || (c >= 0x10000 && c <= 0x107FF) ||
         (c >= 0x11000 && c <= 0x1E7FF) || c >= 0x1F000;
}

bool isSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

}  // namespace

TextDirection textDirection(std::string_view text) {
  std::vector<char32_t> cps = codePoints(text);
  int rtlWords = 0, counted = 0;
  std::size_t i = 0;
  while (i < cps.size()) {
    while (i < cps.size() && isSpace(cps[i])) ++i;
    std::size_t start = i;
    while (i < cps.size() && !isSpace(cps[i])) ++i;
    if (start == i) break;
    std::u32string_view word(cps.data() + start, i - start);
    if (word.starts_with(U"http://")) continue;
    bool digitsOnly = true;
    for (char32_t c : word) digitsOnly = digitsOnly && c >= '0' && c <= '9';
    if (digitsOnly) continue;
    // The first strongly directional character decides the word.
    bool startsRtl = false, hasLtr = false;
    for (char32_t c : word) {
      if (isRtl(c)) {
        startsRtl = true;
        break;
      }
      if (isLtr(c)) {
        hasLtr = true;
        break;
      }
    }
    if (startsRtl) {
      ++rtlWords;
      ++counted;
    } else if (hasLtr) {
      ++counted;
    }
  }
  // rtl / counted > 0.4, in whole numbers.
  return counted > 0 && rtlWords * 5 > counted * 2 ? TextDirection::rtl : TextDirection::ltr;
}

std::optional<TextDirection> fieldTextDirection(std::string_view content) {
  if (content.empty()) return std::nullopt;
  return textDirection(content);
}

bool isRtl(GtkWidget* widget) { return gtk_widget_get_direction(widget) == GTK_TEXT_DIR_RTL; }

}  // namespace app::utils
