// Percent-encoding (RFC 3986 section 2.1): every byte of a text outside a set of kept characters
// is written as "%" and two upper-case hexadecimal digits; UTF-8 text is encoded byte by byte.
// The kept set is named by what uses it. Decoding turns "%XX" back into its byte; callers say
// whether "+" is a space (query strings) and whether a malformed escape refuses the text or is
// kept as written. Pure functions, thread-safe, header-only (the toolkit's shared library uses
// them too).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

enum class PercentSet {
  kUnreserved,    // RFC 3986 unreserved: ASCII letters, digits and "-._~" (query values)
  kUriComponent,  // unreserved and "!*'()": what web pages' encodeURIComponent keeps
};

// Every byte for which `keep` is false, written as "%XX": for the URL parts whose kept sets are
// their own (a path, a fragment).
template <typename Keep>
std::string percentEncodeKeeping(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (keep(c)) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

inline std::string percentEncode(std::string_view text, PercentSet set = PercentSet::kUnreserved) {
  static constexpr std::string_view kUnreservedMarks = "-._~";
  static constexpr std::string_view kComponentMarks = "!*'()";
  return percentEncodeKeeping(text, [set](char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    if (kUnreservedMarks.find(c) != std::string_view::npos) return true;
    return set == PercentSet::kUriComponent && kComponentMarks.find(c) != std::string_view::npos;
  });
}

// What "+" stands for in a decoded text: itself (paths, fragments) or a space (query strings).
enum class PlusSign { kKept, kSpace };

namespace detail {

inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded text; with `strict`, nothing when a "%" is not followed by two hexadecimal digits,
// otherwise such a "%" is kept as written.
inline std::optional<std::string> percentDecodeText(std::string_view text, PlusSign plus,
                                                    bool strict) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      const int hi = i + 2 < text.size() ? hexDigitValue(text[i + 1]) : -1;
      const int lo = hi >= 0 ? hexDigitValue(text[i + 2]) : -1;
      if (lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
      if (strict) return std::nullopt;
    }
    out += (plus == PlusSign::kSpace && c == '+') ? ' ' : c;
  }
  return out;
}

}  // namespace detail

// `text` with its escapes decoded; nothing when an escape is malformed ("%zz", a "%" near the end).
inline std::optional<std::string> percentDecode(std::string_view text,
                                                PlusSign plus = PlusSign::kKept) {
  return detail::percentDecodeText(text, plus, /*strict=*/true);
}

// `text` with its well-formed escapes decoded and a malformed one kept as written.
inline std::string percentDecodeLenient(std::string_view text, PlusSign plus = PlusSign::kKept) {
  return *detail::percentDecodeText(text, plus, /*strict=*/false);
}

}  // namespace base
