#include "tarnwick-core/profile/header_lines.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tarnwick::profile {
namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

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
  for (size_t i = 0; i < clean.size(); i += 4) {
    if (i + 4 > clean.size()) return false;
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only in the last two places of the last group.
        if (k < 2 || i + 4 != clean.size()) return false;
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return false;
        v[k] = base64Value(c);
        if (v[k] < 0) return false;
      }
    }
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return true;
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
    std::string_view n = trimSpace(name);
    if (startsWith(n, "//")) n.remove_prefix(2);
    n = trimSpace(n);
    std::string_view value = trimSpace(piece.substr(colon + 1));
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
