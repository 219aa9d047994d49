#include "app/utils/uri.h"

#include <string>

#include "base/ascii_case.h"
#include "base/percent_encoding.h"
#include "base/url.h"

namespace app::utils {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Writes `s` with every byte outside `allowed` (and outside existing escapes) percent-encoded.
template <typename Allowed>
std::string encodeExcept(std::string_view s, Allowed allowed) {
  return base::percentEncodeKeeping(s, [&allowed](char c) { return c == '%' || allowed(c); });
}

bool pchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

}  // namespace

std::string encodeFragment(std::string_view text) {
  return base::percentEncodeKeeping(text, [](char c) { return pchar(c) || c == '/' || c == '?'; });
}

std::expected<Uri, std::string> parseUri(std::string_view text) {
  auto url = base::parseUrl(text);
  if (!url) return std::unexpected("invalid URI: " + url.error());
  Uri uri;
  uri.scheme = base::asciiLower(url->scheme);
  uri.userInfo = std::move(url->userinfo);
  if (url->host) uri.host = base::asciiLower(url->hostText());
  // "host:" has no port; a given one is at most 65535 (0 included).
  if (url->port && !url->port->empty()) {
    auto port = url->portNumber();
    if (!port) return std::unexpected("invalid URI: port \"" + *url->port + "\" above 65535");
    uri.port = *port;
  }
  uri.path = std::move(url->path);
  uri.query = std::move(url->query);
  uri.fragment = std::move(url->fragment);
  return uri;
}

std::string Uri::authority() const {
  if (!host) return {};
  std::string out;
  if (userInfo) out += *userInfo + "@";
  out += *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::optional<std::string> Uri::queryParameter(std::string_view name) const {
  if (!query) return std::nullopt;
  std::optional<std::string> found;
  std::string_view q = *query;
  while (true) {
    std::size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    std::size_t eq = item.find('=');
    auto key = base::percentDecode(item.substr(0, eq), base::PlusSign::kSpace);
    if (key && !item.empty() && *key == name) {
      auto value = base::percentDecode(eq == std::string_view::npos ? "" : item.substr(eq + 1),
                                       base::PlusSign::kSpace);
      if (value) found = *value;
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return found;
}

std::string Uri::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (host) {
    out += "//";
    if (userInfo)
      out += encodeExcept(*userInfo,
                          [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }) +
             "@";
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += encodeExcept(path, [](char c) { return pchar(c) || c == '/'; });
  if (query)
    out += "?" + encodeExcept(*query, [](char c) { return pchar(c) || c == '/' || c == '?'; });
  if (fragment)
    out += "#" + encodeExcept(*fragment, [](char c) { return pchar(c) || c == '/' || c == '?'; });
  return out;
}

}  // namespace app::utils
