// Texts written into log lines: names, messages and errors from outside (servers, profiles,
// subscriptions) may hold control characters. Written raw, a newline makes a line of its own that
// looks like a record, and ESC or BEL sequences are obeyed by a terminal following the log. Here
// every control character becomes a visible escape, so one record stays one line: "\n", "\r",
// "\t", and "\xHH" for the other C0 characters and DEL (BEL is "\x07", ESC "\x1b"); the C1
// controls, encoded in UTF-8 as C2 80 to C2 9F, become "\u0080" to "\u009f". Every other byte
// passes unchanged, backslashes included. Pure, thread-safe, header-only (the toolkit's shared
// library and the app use it as the engine does).
#pragma once

#include <string>
#include <string_view>

namespace base {

inline std::string escapeLogText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      const auto c1 = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[c1 >> 4];
      out += kHex[c1 & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace base
