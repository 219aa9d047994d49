// White space removed from both ends of a text (spaces, tabs, line breaks, form feeds).
#pragma once

#include <string>
#include <string_view>

namespace app::core::utils {

inline std::string trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

}  // namespace app::core::utils
