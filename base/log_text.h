// Texts written into log lines: names, messages and errors from outside (servers, profiles,
// subscriptions) may hold control characters. Written raw, a newline makes a line of its own that
// looks like a record, ESC or BEL sequences are obeyed by a terminal following the log, and a
// bidirectional control makes a viewer draw the rest of the line in another order than it was
// written. Here each of them becomes a visible escape, so one record stays one line that reads as
// written: "\n", "\r", "\t", and "\xHH" for the other C0 characters and DEL (BEL is "\x07", ESC
// "\x1b"); the C1 controls (U+0080 to U+009F), the bidirectional marks, embeddings, overrides and
// isolates (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and the line and
// paragraph separators (U+2028, U+2029) become "\uXXXX"; each byte that does not begin a
// well-formed UTF-8 sequence becomes "\xHH". Every other character passes unchanged, backslashes
// included. Pure, thread-safe, header-only (the toolkit's shared library and the app use it as
// the engine does). Every writer of a line (standard output and error, box.log, app.log) passes
// the outside parts of its lines through it.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace base {

namespace detail {

// Whether `c`, beyond ASCII, is written as an escape.
constexpr bool escapedInLogText(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

}  // namespace detail

inline std::string escapeLogText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8SequenceLength(text, i);
    if (n == 1) {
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
      } else {
        out += static_cast<char>(c);
      }
      ++i;
    } else if (n == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      ++i;
    } else {
      const std::string_view sequence = text.substr(i, n);
      const char32_t code = utf8CodePoint(sequence);
      if (detail::escapedInLogText(code)) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
      } else {
        out += sequence;
      }
      i += n;
    }
  }
  return out;
}

}  // namespace base
