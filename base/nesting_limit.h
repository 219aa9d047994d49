// The one limit on how deeply a JSON or YAML document read from outside may nest, and a scan that
// tests JSON text against it before anything parses, copies or dumps the document (those walk the
// tree recursively, so a document nested many thousand levels deep would exhaust the stack).
// Header-only, so every reader of the repository can apply the same limit without linking.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// No configuration, profile, rule set or request body needs more than this.
inline constexpr int kMaxNestingDepth = 64;

// The error text of a document over the limit.
inline std::string nestingTooDeepMessage() {
  return "nesting too deep: the document has more than " + std::to_string(kMaxNestingDepth) +
         " levels";
}

// Whether `text` never has more than `limit` arrays and objects open inside one another. The scan
// is linear and uses no stack: brackets inside double-quoted strings (with backslash escapes) and
// inside "//", "#" and "/* */" comments do not count. Where the text is not valid JSON the count
// is still never below what a parser would reach before it fails. Text whose comments were already
// blanked (base::stripJsonComments) is scanned with `commentsRemoved`: the marks left in it are
// text (a URL in a YAML scalar), and the brackets after them count.
inline bool jsonNestingWithin(std::string_view text, int limit = kMaxNestingDepth,
                              bool commentsRemoved = false) {
  int depth = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    switch (c) {
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case '"':
        for (++i; i < n && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '#':
        if (commentsRemoved) break;
        while (i < n && text[i] != '\n') ++i;
        break;
      case '/':
        if (commentsRemoved) break;
        if (i + 1 < n && text[i + 1] == '/') {
          while (i < n && text[i] != '\n') ++i;
        } else if (i + 1 < n && text[i + 1] == '*') {
          for (i += 2; i + 1 < n && !(text[i] == '*' && text[i + 1] == '/'); ++i) {
          }
          ++i;
        }
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace base
