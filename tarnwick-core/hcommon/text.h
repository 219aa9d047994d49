// Case-blind comparison for the configuration's closed vocabularies (kinds, modes, strategies,
// which are ASCII).
#pragma once

#include <algorithm>
#include <string_view>

#include "base/ascii_case.h"

namespace tarnwick::hcommon {

// True when `a` and `b` are equal with ASCII letters compared without case.
inline bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return base::asciiLower(x) == base::asciiLower(y);
         });
}

}  // namespace tarnwick::hcommon
