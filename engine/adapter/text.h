// ASCII case folding for the names the engine compares without case (domains, header names,
// rule-set formats).
#pragma once

#include <string>

namespace engine::adapter {

inline std::string asciiLower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace engine::adapter
