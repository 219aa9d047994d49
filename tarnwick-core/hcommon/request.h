// The core's one HTTP request function, for the command line's downloads: a single request over
// http or https (no other scheme is ever fetched), direct or through a local SOCKS5 port, bounded
// as a whole by a time limit. Environment proxy settings are never used. Blocking; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::hcommon::request {

// Canonical header name ("content-type" -> "Content-Type") to its values in arrival order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// First letter and every letter after a hyphen upper-case, the rest lower-case.
std::string CanonicalHeaderKey(std::string_view name);

// The first value of `name` (any letter case), or the empty text.
std::string FirstHeader(const HeaderMap& headers, std::string_view name);

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::string Body;
  HeaderMap Header;
};

struct Options {
  uint16_t proxyPort = 0;  // 0: direct; else SOCKS5 without authentication on 127.0.0.1
  std::chrono::milliseconds limit{5000};  // the whole exchange, body included; must be positive
  std::string userAgent;                  // empty: none sent
};

// True when `url` starts with "http://" or "https://" (letter case ignored).
bool IsHttpUrl(std::string_view url);

// One request; any status gives a response. Fails on an empty method ("empty method"), an empty
// URL ("empty url"), a scheme other than http and https, and on transport failures and time-outs.
// Redirects are followed (at most 10, again only to http and https).
Result<Response> Send(const std::string& method, const std::string& url, const Options& options);

// True when `error` is Send's refusal of a body over the document size limit: the server did
// answer, so sending the same request another way would only fetch the same body again.
bool IsBodyTooLarge(const Error& error);

// The part of `url` that is safe to print: scheme and host, with any user information, path
// and query hidden (subscription URLs carry their token there).
std::string MaskUrl(std::string_view url);

// The first two characters of a secret followed by asterisks; secrets under 8 characters become
// asterisks only.
std::string MaskSecret(std::string_view secret);

}  // namespace tarnwick::hcommon::request
