#include "engine/wire/url.h"

#include "base/url.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace engine::adapter {

namespace {

std::optional<uint16_t> parsePort(std::string_view s) {
  unsigned v = 0;
  if (s.empty() || s.size() > 5 ||
      !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

bool hasControlOrSpace(std::string_view s) {
  return std::ranges::any_of(s, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

}  // namespace

std::optional<HostPort> splitHostPort(std::string_view text, uint16_t defaultPort) {
  HostPort out{std::string(text), defaultPort};
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(out.host, ec);
    if (ec) return std::nullopt;
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return std::nullopt;
      auto port = parsePort(text.substr(close + 2));
      if (!port) return std::nullopt;
      out.port = *port;
    }
  } else if (auto colon = text.rfind(':');
             colon != std::string_view::npos && text.find(':') == colon) {
    // One colon: host and port. More than one: a bare IPv6 literal, which carries no port.
    auto port = parsePort(text.substr(colon + 1));
    if (!port) return std::nullopt;
    out.host = std::string(text.substr(0, colon));
    out.port = *port;
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

std::string Url::hostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) h += ":" + std::to_string(port);
  return h;
}

std::expected<Url, std::string> parseHttpUrl(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected("invalid URL \"" + std::string(text) + "\": " + std::string(why));
  };
  Url u;
  auto sep = text.find("://");
  std::string scheme(text.substr(0, sep == std::string_view::npos ? 0 : sep));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https")
    u.tls = true;
  else if (scheme != "http")
    return fail("the scheme must be http or https");
  // Stricter than the URL syntax: the text goes into a request line.
  if (hasControlOrSpace(text)) return fail("it holds a space or a control character");
  auto url = base::parseUrl(text);
  if (!url) return fail(url.error());
  if (!url->host || url->host->empty()) return fail("no host");
  u.userinfo = url->userinfo.value_or("");
  u.host = *url->host;
  u.port = u.tls ? 443 : 80;
  if (url->port) {
    auto port = url->portNumber();
    if (!port || *port == 0) return fail("bad port");
    u.port = *port;
  }
  u.target = url->path.empty() ? "/" : url->path;
  if (url->query) u.target += "?" + *url->query;
  return u;
}

}  // namespace engine::adapter
