// ASCII letters of a text turned to lower or upper case, other bytes (UTF-8 included) kept: for
// the keys, codes and tokens the app compares or shows in one case, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace app::utils {

inline std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

inline std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace app::utils
