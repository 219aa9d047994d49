#include "tarnwick-core/profile/header_lines.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/base64.h"
#include "base/text.h"

namespace tarnwick::profile {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool DecodeStdBase64(std::string_view text, std::string& out) {
  out.clear();
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') clean.push_back(c);
  }
  // Whole groups only, padding in the last one alone; on failure `out` keeps what the well-formed
  // groups before the error gave.
  std::size_t used = base::base64DecodeGroups(clean, out);
  if (used == clean.size()) return true;
  if (used > 0 && clean[used - 1] == '=') {
    // A padded group followed by more text is not well-formed: the byte ("==") or two ("=") it
    // gave are taken back.
    const std::size_t groupBytes = clean[used - 2] == '=' ? 1 : 2;
    out.erase(out.size() - std::min(groupBytes, out.size()));
  }
  return false;
}

std::map<std::string, std::string> parseHeadersFromContent(std::string_view body) {
  std::string decoded;
  std::string_view text = DecodeStdBase64(body, decoded) ? std::string_view(decoded) : body;

  // At most 30 pieces; the last (the rest of the text, or a line without its newline) is not read.
  std::vector<std::string_view> pieces;
  while (pieces.size() < 29) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    pieces.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }

  std::map<std::string, std::string> lines;
  for (std::string_view piece : pieces) {
    if (!startsWith(piece, "#") && !startsWith(piece, "//")) continue;
    size_t colon = piece.find(':');
    // "#https://host/..." is a URL, not a header line.
    if (colon == std::string_view::npos || colon + 1 >= piece.size() || piece[colon + 1] == '/') {
      continue;
    }
    std::string_view rawName = piece.substr(0, colon);
    if (startsWith(rawName, "#")) rawName.remove_prefix(1);
    std::string name(rawName);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view n = base::trim(name);
    if (startsWith(n, "//")) n.remove_prefix(2);
    n = base::trim(n);
    std::string_view value = base::trim(piece.substr(colon + 1));
    if (!value.empty()) lines[std::string(n)] = std::string(value);
  }
  return lines;
}

void MergeHeaderLines(const std::map<std::string, std::string>& lines, HeaderMap& headers) {
  for (const auto& [name, value] : lines) {
    headers[hcommon::request::CanonicalHeaderKey(name)] = {value};
  }
}

}  // namespace tarnwick::profile
