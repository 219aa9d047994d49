// Turns what the user hands the app as a profile source into something the profile store can
// add: a subscription address with an optional name, an import link that carries one, or raw
// profile content whose name is guessed from the proxy links inside; and builds the share link of
// a subscription.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app::utils {

struct ProfileLink {
  std::string name;
  std::string url;
  bool operator==(const ProfileLink&) const = default;
};

struct ProfileContent {
  std::string content;
  std::string name;
  bool operator==(const ProfileContent&) const = default;
};

// The profile name that the profile store reads from the header lines of a content (the
// "profile-title" header and the like), or an error such as a malformed update interval. Supplied
// by the profile store.
using ProfileHeaderNameReader =
    std::function<std::expected<std::string, std::string>(std::string_view content)>;

// The text decoded as Base64 (standard or URL-safe alphabet, padding optional, line breaks
// ignored) and then as UTF-8; the text unchanged when either decoding fails.
std::string safeDecodeBase64(std::string_view text);
// The same decoding, with nothing when the text is no Base64 or its bytes are no UTF-8.
std::optional<std::string> decodeBase64Text(std::string_view text);

class LinkParser {
 public:
  // `simple` when it gives a link, else `deep`. Fails where `simple` fails.
  static std::expected<std::optional<ProfileLink>, std::string> parse(std::string_view text);

  // An http, https or ftp address (`isUrl`): its query parameter "name" (or "") and the address
  // as parsed and written back. Nothing for any other text; an error when the text passes
  // `isUrl` but is no valid URI.
  static std::expected<std::optional<ProfileLink>, std::string> simple(std::string_view text);

  // An import link: scheme "clash" or "clashmeta" with authority "install-config", or scheme
  // "sing-box" with authority "import-remote-profile", with a query parameter "url" (and an
  // optional "name"). Nothing for anything else.
  static std::optional<ProfileLink> deep(std::string_view text);

  // The content decoded with `safeDecodeBase64`, named after its first recognised proxy link
  // (its fragment, or the protocol's name), unless the header lines give a name; "Unknown"
  // without either. Errors of `headerName` reach the caller.
  static std::expected<ProfileContent, std::string> protocol(
      std::string_view content, const ProfileHeaderNameReader& headerName);

  // The subscription URL with `name` as its fragment (replacing any), or "" when the URL does not
  // parse. User information is dropped (it is the owner's login); a port other than the scheme's
  // default is kept so the link reaches the same subscription.
  static std::string generateSubShareLink(std::string_view url, std::string_view name);
};

}  // namespace app::utils
