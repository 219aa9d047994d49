// A URL split into its parts by the generic syntax: scheme ":" ["//" authority] path ["?" query]
// ["#" fragment], the authority being [userinfo "@"] host [":" port], an IPv6 host in brackets.
// Every part is kept as written: nothing is decoded or case-folded, so callers compare schemes and
// hosts without regard to case and decode what they read. What a caller accepts beyond the syntax
// (which schemes, an empty host, a port of 0 or above 65535, text without a scheme) is its own
// rule. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct Url {
  std::string scheme;                   // without ":"; empty in a reference without one
  std::optional<std::string> userinfo;  // before the last "@" of the authority
  std::optional<std::string> host;      // present when there is an authority ("//"); may be
                                        // empty; an IPv6 literal without its brackets
  std::optional<std::string> port;      // the digits after ":" (empty in "host:"); absent
                                        // without ":"
  std::string path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The host as the authority writes it: an IPv6 literal in brackets; empty without a host.
  std::string hostText() const;
  // The port as a number, when one is given and is at most 65535.
  std::optional<std::uint16_t> portNumber() const;
};

// Fails with a sentence naming what is wrong (and never quoting the text, which may hold
// credentials): a control character anywhere, a malformed scheme, an unclosed or invalid IPv6
// literal, a character a host may not hold (a blank among them), an IPv6 literal without
// brackets, a port that is not decimal digits, or a "%" not followed by two hexadecimal digits.
std::expected<Url, std::string> parseUrl(std::string_view text);

}  // namespace base
