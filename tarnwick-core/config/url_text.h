// A URL split into the parts the builders read (scheme, host with its port, path), with the
// checks of the usual URL syntax: a scheme of letters, digits, "+", "-" and ".", no control
// characters, no blanks in the authority, and a decimal port.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::config {

struct Url {
  std::string scheme;    // as written
  std::string host;      // host and port as written ("1.1.1.1:53", "[::1]:53", "dns.example")
  std::string hostname;  // host without port or brackets
  std::string path;
};

// Parses "scheme://authority/path?query#fragment". Text without "://" has no host.
hcommon::Result<Url> ParseUrl(std::string_view text);

}  // namespace tarnwick::config
