#include "engine/option/dns_address.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/text.h"
#include "engine/option/address.h"

namespace engine::option {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

constexpr std::string_view kRcodes[] = {"success",    "format_error",    "server_failure",
                                        "name_error", "not_implemented", "refused"};

struct SchemeInfo {
  std::string_view name;
  std::uint16_t port;
  bool hasPath;
};

constexpr SchemeInfo kSchemes[] = {{"udp", 53, false},   {"tcp", 53, false},   {"tls", 853, false},
                                   {"quic", 853, false}, {"https", 443, true}, {"h3", 443, true}};

// host[:port] with an optional bracketed IPv6 host; a bare IPv6 address has no port.
std::expected<void, std::string> splitHostPort(std::string_view text, std::uint16_t defaultPort,
                                               DnsAddress& out) {
  std::string_view host = text, port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected("unclosed [ in server host");
    host = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::unexpected("unexpected text after ] in server host");
      port = rest.substr(1);
    }
  } else if (!isIpAddress(text)) {
    auto colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
  }
  if (host.empty()) return std::unexpected("missing server host");
  out.host = std::string(host);
  out.port = defaultPort;
  if (!port.empty() || text.ends_with(':')) {
    unsigned n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || p != port.data() + port.size() || n == 0 || n > 65535)
      return std::unexpected("invalid server port \"" + std::string(port) + "\"");
    out.port = static_cast<std::uint16_t>(n);
  }
  return {};
}

}  // namespace

std::expected<DnsAddress, std::string> parseDnsAddress(std::string_view address) {
  address = base::trim(address);
  if (address.empty()) return std::unexpected("empty server address");
  DnsAddress out;
  std::string low = lower(address);
  if (low == "local" || low == "fakeip") {
    out.scheme = low;
    return out;
  }
  auto sep = address.find("://");
  if (sep == std::string_view::npos) {
    out.scheme = "udp";
    if (auto r = splitHostPort(address, 53, out); !r) return std::unexpected(r.error());
    return out;
  }
  out.scheme = lower(address.substr(0, sep));
  std::string_view rest = address.substr(sep + 3);
  if (out.scheme == "rcode") {
    std::string code = lower(rest);
    for (auto c : kRcodes)
      if (c == code) {
        out.host = code;
        return out;
      }
    return std::unexpected("unknown DNS answer code \"" + std::string(rest) + "\"");
  }
  if (out.scheme == "dhcp") {
    auto slash = rest.find('/');
    out.host = std::string(rest.substr(0, slash));
    if (out.host == "auto") out.host.clear();
    return out;
  }
  for (const auto& s : kSchemes) {
    if (s.name != out.scheme) continue;
    auto slash = rest.find('/');
    std::string_view hostPort = rest.substr(0, slash);
    if (auto r = splitHostPort(hostPort, s.port, out); !r) return std::unexpected(r.error());
    if (s.hasPath) {
      out.path = slash == std::string_view::npos ? "/dns-query" : std::string(rest.substr(slash));
    } else if (slash != std::string_view::npos && slash + 1 < rest.size()) {
      return std::unexpected("a " + out.scheme + " DNS address takes no path");
    }
    return out;
  }
  return std::unexpected("unsupported DNS server scheme: " + out.scheme);
}

}  // namespace engine::option
