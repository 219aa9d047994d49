#include "tarnwick-core/config/url_text.h"

#include <cctype>

namespace tarnwick::config {

hcommon::Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return hcommon::fail("invalid control character in URL");
    }
  }
  Url url;
  std::string_view rest = text;
  auto sep = rest.find("://");
  if (sep != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, sep);
    bool ok = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme) {
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (!ok) return hcommon::fail("missing protocol scheme");
    url.scheme = std::string(scheme);
    rest.remove_prefix(sep + 3);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    if (authority.find_first_of(" \t<>\"{}|\\^`") != std::string_view::npos) {
      return hcommon::fail("invalid character in host name");
    }
    url.host = std::string(authority);
    std::string_view hostname = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return hcommon::fail("missing ']' in host");
      hostname = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':')
          return hcommon::fail("invalid port \"" + std::string(after) + "\" after host");
        port = after.substr(1);
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      hostname = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (hostname.find(':') != std::string_view::npos) {
        return hcommon::fail("invalid port \"" + std::string(authority.substr(colon)) + "\" after host");
      }
    }
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return hcommon::fail("invalid port \":" + std::string(port) + "\" after host");
      }
    }
    url.hostname = std::string(hostname);
  }
  auto query = rest.find_first_of("?#");
  url.path = std::string(rest.substr(0, query));
  return url;
}

}  // namespace tarnwick::config
