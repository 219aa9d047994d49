// ASCII letters of a text turned to lower or upper case, every other byte (UTF-8 included) kept:
// for the names, keys and codes compared or shown in one case whatever the locale (domains,
// header names, kinds). Pure functions, thread-safe, header-only (the toolkit's shared library
// uses them too).
#pragma once

#include <string>
#include <string_view>

namespace base {

inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = asciiLower(c);
  return out;
}

inline std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = asciiUpper(c);
  return out;
}

}  // namespace base
