#include "tarnwick-core/config/json_comments.h"

#include <regex>
#include <sstream>

#include "base/json_comments.h"

namespace tarnwick::config {
namespace {

// The JSON reader's message without its exception label, the position moved to the end:
// "[json.exception.parse_error.101] parse error at line 3, column 1: unexpected end" becomes
// "unexpected end at line 3".
std::string readerReason(const std::string& what) {
  static const std::regex kParseError(
      R"(^\[[^\]]*\] parse error at line (\d+), column \d+: (.*)$)");
  std::smatch m;
  if (std::regex_match(what, m, kParseError)) return m[2].str() + " at line " + m[1].str();
  if (!what.empty() && what.front() == '[') {
    if (auto close = what.find("] "); close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

}  // namespace

std::optional<EngineConfig> DecodeFirstJsonValue(std::string_view text, std::string* reason) {
  std::istringstream in(base::stripJsonComments(text));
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
