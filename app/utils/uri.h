// URI references (scheme, authority, path, query, fragment) of links the user hands the app, as
// base::parseUrl splits them with the scheme and host lower-cased, and the percent-encoding
// helpers that go with them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace app::utils {

struct Uri {
  std::string scheme;                   // lower-cased; empty for a relative reference
  std::optional<std::string> userInfo;  // as written (percent-encoded)
  std::optional<std::string> host;      // present when the reference has an authority; ASCII
                                        // letters lower-cased
  std::optional<unsigned> port;
  std::string path;                     // percent-encoded
  std::optional<std::string> query;     // percent-encoded, without "?"
  std::optional<std::string> fragment;  // percent-encoded, without "#"

  bool hasAuthority() const { return host.has_value(); }
  // [userinfo "@"] host [":" port], or empty without an authority.
  std::string authority() const;
  // The value of the last query parameter named `name`, decoded as a query value ("+" is a space).
  std::optional<std::string> queryParameter(std::string_view name) const;
  // The reference written back, characters that may not appear where they stand percent-encoded.
  std::string toString() const;
};

// Fails where base::parseUrl does, and on a port above 65535.
std::expected<Uri, std::string> parseUri(std::string_view text);

// Encodes a text for use as a URI fragment: everything but unreserved characters, sub-delimiters,
// ":", "@", "/" and "?" becomes %XX of its UTF-8 bytes.
std::string encodeFragment(std::string_view text);

}  // namespace app::utils
