// Percent-encoding (RFC 3986 section 2.1): every byte of a text outside a set of kept characters
// is written as "%" and two upper-case hexadecimal digits; UTF-8 text is encoded byte by byte.
// The kept set is named by what uses it. Pure functions, thread-safe, header-only (the toolkit's
// shared library uses them too).
#pragma once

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

}  // namespace base
