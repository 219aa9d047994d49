// Trimming: a text without the characters of a set at one or both of its ends. The default set
// is ASCII white space, the six characters std::isspace takes in the "C" locale (and in the UTF-8
// locales, where no single byte above 0x7f is a space); other callers name the set they strip.
// The results are views into the text given, valid as long as it is. Pure functions,
// thread-safe, header-only (the toolkit's shared library uses them too).
#pragma once

#include <string_view>

namespace base {

inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";
// Space and horizontal tab: the blanks of a line, HTTP's optional white space.
inline constexpr std::string_view kAsciiBlanks = " \t";

// `text` without the characters of `set` at its start, or at its end.
inline std::string_view trimStart(std::string_view text, std::string_view set = kAsciiWhitespace) {
  const auto first = text.find_first_not_of(set);
  return first == std::string_view::npos ? text.substr(text.size()) : text.substr(first);
}

inline std::string_view trimEnd(std::string_view text, std::string_view set = kAsciiWhitespace) {
  const auto last = text.find_last_not_of(set);
  return last == std::string_view::npos ? text.substr(0, 0) : text.substr(0, last + 1);
}

// `text` without the characters of `set` at both ends.
inline std::string_view trim(std::string_view text, std::string_view set = kAsciiWhitespace) {
  return trimEnd(trimStart(text, set), set);
}

}  // namespace base
