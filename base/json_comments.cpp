#include "base/json_comments.h"

#include <cctype>

namespace base {
namespace {

// Where a token may begin: at the start, after white space or after a JSON structural
// character. Quotes open a string and comment marks open a comment only there, so an apostrophe
// or a "#" or "//" inside an unquoted word ("node#1", "https://host/x") is text, as it is in
// YAML, whose subscriptions pass through here before the YAML reader sees them.
bool opensToken(char previous) {
  return std::isspace(static_cast<unsigned char>(previous)) || previous == '{' || previous == '}' ||
         previous == '[' || previous == ']' || previous == ',';
}

}  // namespace

std::string stripJsonComments(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  const std::size_t n = out.size();
  // After a closing quote or a key's colon a token may follow at once ("a":"b", "b"// note),
  // but a colon inside a word ("https://") does not end it: it only lets a quote open.
  bool tokenStart = true;
  bool afterColon = false;
  while (i < n) {
    char c = out[i];
    if ((c == '"' || c == '\'') && (tokenStart || afterColon)) {
      // A quoted string: skip to its closing quote. Double quotes honour backslash escapes; in
      // single quotes a quote is written twice, as YAML writes it.
      char quote = c;
      ++i;
      while (i < n) {
        if (out[i] == quote) {
          if (quote == '\'' && i + 1 < n && out[i + 1] == '\'') {
            i += 2;
            continue;
          }
          break;
        }
        if (quote == '"' && out[i] == '\\') ++i;
        ++i;
      }
      ++i;
      tokenStart = true;
      afterColon = false;
      continue;
    }
    if (tokenStart) {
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
    }
    tokenStart = opensToken(c);
    afterColon = c == ':';
    ++i;
  }
  return out;
}

}  // namespace base
