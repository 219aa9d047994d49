// Host and port texts and http(s) URLs as the engine meets them: rule-set download and URL test
// addresses, proxy request targets. IPv6 literals come in brackets ("[::1]:8080").
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace engine::adapter {

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
};

// "host", "host:port", "[v6]", "[v6]:port", or a bare IPv6 literal (then without a port);
// `defaultPort` when none is given. Nullopt for an empty host, a port outside 1-65535 or
// anything after the closing bracket but a port.
std::optional<HostPort> splitHostPort(std::string_view text, uint16_t defaultPort);

struct Url {
  bool tls = false;          // https
  std::string userinfo;      // what came before "@" in the authority, usually empty
  std::string host;          // without brackets
  uint16_t port = 0;         // given, or the scheme's default
  std::string target = "/";  // path and query as sent in a request line; no fragment

  // The Host header: IPv6 in brackets, the port when it is not the scheme's default.
  std::string hostHeader() const;
};

// Reads an "http://" or "https://" URL (scheme in any case) by base::parseUrl. Fails with a
// sentence naming what is wrong: another scheme, no host, a port of 0 or above 65535 or an empty
// one, a control character or space anywhere, or what the URL syntax refuses.
std::expected<Url, std::string> parseHttpUrl(std::string_view text);

}  // namespace engine::adapter
