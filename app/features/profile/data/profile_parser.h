// What a subscription says about itself: its title, update interval, traffic figures and expiry,
// web page, support and URL-test addresses, from the download's response headers or, when fewer
// than four of them came, from comment lines at the top of the content ("#profile-title: x" or
// "//profile-title: x"). `ProfileParser` turns them into a new remote profile.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/features/profile/model/profile_entity.h"
#include "toolkit/http/request.h"

namespace app::features::profile {

// Lower-case header name to its values, in the order they came.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// The subscription header names, in order.
inline constexpr std::array<std::string_view, 7> kSubInfoHeaders = {"profile-title",
                                                                    "content-disposition",
                                                                    "subscription-userinfo",
                                                                    "profile-update-interval",
                                                                    "support-url",
                                                                    "profile-web-page-url",
                                                                    "test-url"};

// A header value the parser cannot read (the add or update fails, nothing is stored).
class SubscriptionFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A response's headers by lower-case name.
HeaderMap headerMapOf(const tk::http::Headers& headers);

// The seven names found in the first 10 lines of `content` (Base64-decoded first when it decodes):
// lines beginning with "#" or "//" holding "name: value"; the first occurrence of a name wins.
HeaderMap parseHeadersFromContent(std::string_view content);

// `headers` unchanged when 4 or more of the seven names are keys; otherwise completed, without
// replacing any name it has, from the content of `stagingFile` (which must be readable UTF-8).
HeaderMap populateHeaders(HeaderMap headers, const std::filesystem::path& stagingFile);

class ProfileParser {
 public:
  // A new inactive remote profile with a fresh id, named from the title, the file name of the
  // content disposition, the URL's fragment or its last path segment (query and fragment
  // dropped, a .json/.yaml/.yml/.txt extension removed), or "Remote Profile". A name is read only
  // when it maps to exactly one value. A negative "profile-update-interval" (or one too large to
  // store in seconds) gives no options. Throws SubscriptionFormatError on malformed values and on
  // a URL that does not parse.
  static RemoteProfileEntity parse(const std::string& url, const HeaderMap& headers,
                                   WallTime now = std::chrono::system_clock::now());

  // The figures of one "subscription-userinfo" value ("upload=1; download=2; total=3;
  // expire=4"), or nothing without usable upload, download, total and expire. Empty pieces (a
  // closing ";") are skipped; a piece without "=" throws. A negative figure, one beyond 64 bits
  // and an expiry beyond the range of date-times count as no number; a total or expire of 0 or of
  // no number is unlimited / no end.
  static std::optional<SubscriptionInfo> parseSubscriptionInfo(std::string_view text);
};

// The profile title that the content's header lines give ("" without one), for naming pasted
// content; an error text when a header value is malformed.
std::expected<std::string, std::string> profileNameFromContent(std::string_view content);

}  // namespace app::features::profile
