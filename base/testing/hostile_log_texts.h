// Names a hostile server or subscription may give, for tests of the writers of log lines (standard
// output and error, box.log, app.log, the command line's output): each holds characters a line
// must not carry raw. `rawControlIn` tells what a sink got that it should not have. Header-only;
// for test programs only.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace base::testing {

struct HostileLogText {
  const char* what;
  std::string text;
};

inline const std::vector<HostileLogText>& hostileLogTexts() {
  static const std::vector<HostileLogText> texts = {
      {"ESC sequences", "Tokyo \x1b]0;owned\x07\x1b[2J\x1b[31mred"},
      {"BEL", "ring\a\a"},
      {"a forged line after LF", "Osaka\n12:00:00 ERROR forged: session stolen"},
      {"a forged line start after CR", "Nagoya\rINFO CORE forged"},
      {"right-to-left override", "abc\xe2\x80\xaegpj.exe"},
      {"isolates",
       "\xe2\x81\xa6"
       "a\xe2\x81\xa7"
       "b\xe2\x81\xa8"
       "c\xe2\x81\xa9"},
      {"C1 controls",
       "csi \xc2\x9b"
       "2J nel \xc2\x85 osc \xc2\x9d"},
      {"invalid UTF-8", "bad \xff\xfe \xc0\xaf \xed\xa0\x80 cut \xe2\x82"},
  };
  return texts;
}

// The first character of `sink` that a written line must not hold raw, described; empty when
// there is none. Line feeds end lines: each must be the last character or followed by a line.
inline std::string rawControlIn(std::string_view sink) {
  for (std::size_t i = 0; i < sink.size();) {
    const auto c = static_cast<unsigned char>(sink[i]);
    const std::size_t n = utf8SequenceLength(sink, i);
    const std::string at = " at offset " + std::to_string(i);
    if (n == 0) return "a byte that begins no UTF-8 sequence" + at;
    if (n == 1 && c != '\n' && (c < 0x20 || c == 0x7f))
      return "control byte " + std::to_string(c) + at;
    if (n > 1) {
      const char32_t code = utf8CodePoint(sink.substr(i, n));
      if ((code >= 0x80 && code <= 0x9f) || code == 0x061c || code == 0x200e || code == 0x200f ||
          (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069) ||
          code == 0x2028 || code == 0x2029) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(code));
        return std::string("control character ") + hex + at;
      }
    }
    i += n;
  }
  return {};
}

}  // namespace base::testing
