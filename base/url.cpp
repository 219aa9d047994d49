#include "base/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace base {
namespace {

bool isUrlAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isUrlDigit(char c) { return c >= '0' && c <= '9'; }
bool isUrlHex(char c) { return isUrlDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What a host name may hold: unreserved characters, sub-delimiters, escapes and the bytes of
// non-ASCII (international) names.
bool isHostChar(char c) {
  return isUrlAlpha(c) || isUrlDigit(c) ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool hasValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isUrlHex(s[i + 1]) || !isUrlHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::unexpected<std::string> urlError(std::string why) { return std::unexpected(std::move(why)); }

// Splits "host", "host:port", "[v6]" or "[v6]:port" into `url`.
std::expected<void, std::string> splitAuthorityHost(std::string_view hostPort, Url& url) {
  std::string_view host = hostPort;
  if (hostPort.starts_with('[')) {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) return urlError("missing ']' after an IPv6 host");
    host = hostPort.substr(1, close - 1);
    in6_addr ignored;
    if (!std::ranges::all_of(host, [](char c) { return isUrlHex(c) || c == ':' || c == '.'; }) ||
        ::inet_pton(AF_INET6, std::string(host).c_str(), &ignored) != 1)
      return urlError("invalid IPv6 host");
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return urlError("invalid character after an IPv6 host");
      url.port = std::string(after.substr(1));
    }
  } else if (auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return urlError("an IPv6 host must be in brackets");
    url.port = std::string(hostPort.substr(colon + 1));
  }
  if (!hostPort.starts_with('[') && !std::ranges::all_of(host, isHostChar))
    return urlError("invalid character in host");
  if (url.port && !std::ranges::all_of(*url.port, isUrlDigit))
    return urlError("invalid port \"" + *url.port + "\"");
  if (!hasValidEscapes(host)) return urlError("invalid percent-encoding in host");
  url.host = std::string(host);
  return {};
}

}  // namespace

std::string Url::hostText() const {
  if (!host) return {};
  return host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
}

std::optional<std::uint16_t> Url::portNumber() const {
  if (!port || port->empty() || port->size() > 5) return std::nullopt;
  unsigned value = 0;
  std::from_chars(port->data(), port->data() + port->size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::expected<Url, std::string> parseUrl(std::string_view text) {
  if (std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return urlError("a control character in the URL");
  Url url;
  std::string_view rest = text;
  // A scheme is a letter, then letters, digits, "+", "-", "." up to a ":" before any "/?#".
  std::size_t colon = rest.find(':');
  std::size_t stop = rest.find_first_of("/?#");
  if (colon != std::string_view::npos && colon > 0 && colon < stop) {
    std::string_view scheme = rest.substr(0, colon);
    if (!isUrlAlpha(scheme.front()) || !std::ranges::all_of(scheme, [](char c) {
          return isUrlAlpha(c) || isUrlDigit(c) || c == '+' || c == '-' || c == '.';
        }))
      return urlError("invalid scheme");
    url.scheme = std::string(scheme);
    rest.remove_prefix(colon + 1);
  }
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.userinfo = std::string(authority.substr(0, at));
      if (!hasValidEscapes(*url.userinfo))
        return urlError("invalid percent-encoding in user information");
      authority.remove_prefix(at + 1);
    }
    if (auto split = splitAuthorityHost(authority, url); !split) return urlError(split.error());
  }
  url.path = std::string(rest);
  if (!hasValidEscapes(url.path)) return urlError("invalid percent-encoding in path");
  if (url.query && !hasValidEscapes(*url.query))
    return urlError("invalid percent-encoding in query");
  if (url.fragment && !hasValidEscapes(*url.fragment))
    return urlError("invalid percent-encoding in fragment");
  return url;
}

}  // namespace base
