#include "tarnwick-core/config/dns_server_builder.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "base/text.h"
#include "base/url.h"
#include "tarnwick-core/config/ip_text.h"
#include "tarnwick-core/hcommon/quote.h"
#include "base/ascii_case.h"

namespace tarnwick::config {
namespace {

namespace option = engine::option;
using base::asciiLower;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

struct ParsedAddress {
  std::string scheme;
  std::optional<base::Url> url;
};

hcommon::Result<ParsedAddress> parseDNSServerAddress(const std::string& address) {
  if (asciiLower(address).find("://") == std::string::npos)
    return ParsedAddress{"udp", std::nullopt};
  auto url = base::parseUrl(address);
  if (!url)
    return hcommon::fail("parse server address " + hcommon::Quote(address) + ": " + url.error());
  return ParsedAddress{asciiLower(url->scheme), *url};
}

// The decimal number at the start of the port text, or none.
std::optional<long> parseDNSPort(std::string_view text) {
  long n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr == text.data()) return std::nullopt;
  return n;
}

struct ServerHostPort {
  std::string host;
  int port = 0;
};

// The host and port of a URL's authority as written ("[::1]:53").
std::string writtenHostPort(const base::Url& url) {
  return url.hostText() + (url.port ? ":" + *url.port : "");
}

hcommon::Result<ServerHostPort> dnsServerHostPort(const std::optional<base::Url>& url,
                                                  const std::string& address, int defaultPort) {
  std::string host(base::trim(url ? writtenHostPort(*url) : address, " "));
  if (host.empty()) return hcommon::fail("missing server host");
  std::string bare = host;
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.erase(0, 1);
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.pop_back();
  if (auto ip = CanonicalIP(bare)) return ServerHostPort{*ip, defaultPort};
  auto split = SplitHostPort(host);
  if (!split) return ServerHostPort{host, defaultPort};
  auto port = parseDNSPort(split->port);
  if (!port || *port <= 0 || *port > 65535)
    return hcommon::fail("invalid server port " + hcommon::Quote(split->port));
  return ServerHostPort{split->host, static_cast<int>(*port)};
}

// The dialer of a server this builder writes: its detour and the server that resolves its host.
option::DialerOptions dialerOf(const std::string& resolver, const std::string& detour) {
  option::DialerOptions dialer;
  dialer.detour = detour;
  dialer.domainResolver.server = resolver;
  return dialer;
}

template <class Record>
option::DnsServer serverOf(std::string type, const std::string& tag, Record record) {
  return option::DnsServer{std::move(type), tag, std::move(record)};
}

}  // namespace

hcommon::Result<option::DnsServer> buildDNSServer(const std::string& tag,
                                                  const std::string& rawAddress,
                                                  const std::string& resolver,
                                                  DomainStrategy strategy,
                                                  const std::string& detour) {
  std::string address(base::trim(rawAddress, " "));
  if (address.empty()) return hcommon::fail("empty server address");
  if (address == "local") {
    option::LocalDnsServerOptions local;
    local.dialer = dialerOf(resolver, detour);
    return serverOf("local", tag, std::move(local));
  }
  if (address == "fakeip") return serverOf("fakeip", tag, option::FakeIpDnsServerOptions{});
  std::string lowered = asciiLower(address);
  if (startsWith(lowered, "rcode://")) {
    // The older address form: the only one that keeps the strategy.
    option::LegacyDnsServerOptions legacy;
    legacy.address = address;
    legacy.addressResolver = resolver;
    legacy.strategy = EngineDomainStrategy(strategy);
    legacy.detour = detour;
    return serverOf("", tag, std::move(legacy));
  }
  if (startsWith(lowered, "dhcp://")) {
    auto url = base::parseUrl(address);
    if (!url)
      return hcommon::fail("parse DHCP address " + hcommon::Quote(address) + ": " + url.error());
    option::DhcpDnsServerOptions dhcp;
    std::string iface = url->host.value_or("");
    if (iface != "auto") dhcp.interface = iface;
    return serverOf("dhcp", tag, std::move(dhcp));
  }
  auto parsed = parseDNSServerAddress(address);
  if (!parsed) return std::unexpected(parsed.error());
  int defaultPort = 0;
  const std::string& scheme = parsed->scheme;
  if (scheme == "udp" || scheme == "tcp") {
    defaultPort = 53;
  } else if (scheme == "tls" || scheme == "quic") {
    defaultPort = 853;
  } else if (scheme == "https" || scheme == "h3") {
    defaultPort = 443;
  } else {
    return hcommon::fail("unsupported DNS server scheme: " + scheme);
  }
  auto hostPort = dnsServerHostPort(parsed->url, address, defaultPort);
  if (!hostPort) return std::unexpected(hostPort.error());
  option::ServerOptions server{hostPort->host, static_cast<std::uint16_t>(hostPort->port)};
  if (scheme == "https" || scheme == "h3") {
    option::RemoteHttpsDnsServerOptions https;
    std::string path = parsed->url ? parsed->url->path : std::string();
    if (path.empty()) path = "/dns-query";
    if (path.front() != '/') path = "/" + path;
    if (path != "/dns-query") https.path = path;
    https.server = std::move(server);
    https.dialer = dialerOf(resolver, detour);
    return serverOf(scheme, tag, std::move(https));
  }
  if (scheme == "tls" || scheme == "quic") {
    option::RemoteTlsDnsServerOptions tls;
    tls.server = std::move(server);
    tls.dialer = dialerOf(resolver, detour);
    return serverOf(scheme, tag, std::move(tls));
  }
  option::RemoteDnsServerOptions plain;
  plain.server = std::move(server);
  plain.dialer = dialerOf(resolver, detour);
  return serverOf(scheme, tag, std::move(plain));
}

}  // namespace tarnwick::config
