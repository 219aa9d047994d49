#include "base/json_comments.h"

namespace base {

std::string stripJsonComments(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  const std::size_t n = out.size();
  while (i < n) {
    char c = out[i];
    if (c == '"' || c == '\'') {
      // A quoted string: skip to its closing quote, honouring backslash escapes.
      char quote = c;
      ++i;
      while (i < n && out[i] != quote) {
        if (out[i] == '\\') ++i;
        ++i;
      }
      ++i;
      continue;
    }
    bool lineComment = c == '#' || (c == '/' && i + 1 < n && out[i + 1] == '/');
    if (lineComment) {
      while (i < n && out[i] != '\n') out[i++] = ' ';
      continue;
    }
    if (c == '/' && i + 1 < n && out[i + 1] == '*') {
      out[i++] = ' ';
      out[i++] = ' ';
      while (i < n && !(out[i] == '*' && i + 1 < n && out[i + 1] == '/')) {
        if (out[i] != '\n') out[i] = ' ';
        ++i;
      }
      for (int k = 0; k < 2 && i < n; ++k) out[i++] = ' ';
      continue;
    }
    ++i;
  }
  return out;
}

}  // namespace base
