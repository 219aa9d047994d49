// Comparing texts of the configuration's closed vocabularies (kinds, modes, strategies), which are
// ASCII and matched without regard to case.
#pragma once

#include <algorithm>
#include <string_view>

namespace tarnwick::hcommon {

// True when `a` and `b` are equal with ASCII letters compared without case.
inline bool equalFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace tarnwick::hcommon
