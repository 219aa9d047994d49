#include "tarnwick-core/config/json_comments.h"

#include <regex>
#include <sstream>

namespace tarnwick::config {
namespace {

// The JSON reader's message without its exception label, the position moved to the end:
// "[json.exception.parse_error.101] parse error at line 3, column 1: unexpected end" becomes
// "unexpected end at line 3".
std::string readerReason(const std::string& what) {
  static const std::regex kParseError(R"(^\[[^\]]*\] parse error at line (\d+), column \d+: (.*)$)");
  std::smatch m;
  if (std::regex_match(what, m, kParseError)) return m[2].str() + " at line " + m[1].str();
  if (!what.empty() && what.front() == '[') {
    if (auto close = what.find("] "); close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

}  // namespace

std::string StripJsonComments(std::string_view text) {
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

std::optional<EngineConfig> DecodeFirstJsonValue(std::string_view text, std::string* reason) {
  std::istringstream in(StripJsonComments(text));
  EngineConfig value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    if (reason) *reason = readerReason(e.what());
    return std::nullopt;
  }
  return value;
}

}  // namespace tarnwick::config
