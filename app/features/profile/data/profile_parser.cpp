/*
 * Turns a subscription's address, response headers and body into a remote profile. Headers are
 * first brought to a map with lower-case names; when too few of the known ones came with the
 * response, comment lines at the top of the body fill the gaps. The parser then reads name, update
 * interval, links and traffic figures from that map. Malformed values either throw
 * `SubscriptionFormatError` or count as not given, depending on the field.
 */
#include "app/features/profile/data/profile_parser.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

#include "app/core/logger/logger.h"
#include "app/features/profile/data/profile_path_resolver.h"
#include "base/ascii_case.h"
#include "app/utils/link_parser.h"
#include "app/utils/uri.h"
#include "app/utils/validators.h"
#include "base/text.h"

namespace app::features::profile {
namespace {

// The comparison is exact, so the caller must lower-case the name first.
bool isSubInfoHeader(const std::string& name) {
  return std::find(kSubInfoHeaders.begin(), kSubInfoHeaders.end(), name) != kSubInfoHeaders.end();
}

// The value of a name given exactly once.
std::optional<std::string> single(const HeaderMap& headers, const char* name) {
  auto it = headers.find(name);
  if (it == headers.end() || it->second.size() != 1) return std::nullopt;
  return it->second.front();
}

std::optional<std::int64_t> parseInteger(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // `strtoll` reports overflow through errno but does not reset it on success, so an old error
  // would spoil a good number.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be used up: "12" passes, "12abc" and "1.5" do not.
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// An integer, else a real truncated toward zero, else nothing. A real that is not finite throws.
std::optional<std::int64_t> parseNumber(const std::string& text) {
  if (auto i = parseInteger(text)) return i;
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // "1.5e3" ends up here and gives 1500. Texts such as "nan", "inf" or "1e400" are read as
  // non-finite values and throw.
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  if (!std::isfinite(d)) throw SubscriptionFormatError("subscription value is not finite: " + text);
  // Beyond the 64-bit range a figure means nothing: it counts as not given.
  constexpr double kMax = 9223372036854775807.0;
  // As a double, `kMax` rounds up to 2^63, one more than the largest 64-bit integer, so equality
  // must be excluded too: the cast below would be undefined for it. A 20-digit integer fails in
  // `parseInteger`, arrives here and is dropped.
  if (d >= kMax || d <= -kMax) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(d));
}

std::string readUtf8(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.filename().string());
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  // Lead bytes and continuation bytes only; the header lines are read from valid text alone.
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >>
    // 4 is 14, so 3; 0xF0 >> 3 is 30, so 4. A continuation byte in this place, such as 0x80, gives
    // 0 and is refused, as is a sequence cut off by the end of the text.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) throw std::runtime_error("content is not UTF-8");
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) {
        throw std::runtime_error("content is not UTF-8");
      }
    }
    i += n;
  }
  return text;
}

// Tries the sources in order and stops at the first that is not empty: the title header, the file
// name of the disposition header, the URL's fragment, the last piece of its path. A blank result
// becomes "Remote Profile".
std::string nameFrom(const std::string& url, const HeaderMap& headers) {
  std::string name;
  if (auto title = single(headers, "profile-title")) {
    if (title->starts_with("base64:")) {
      auto decoded = utils::decodeBase64Text(std::string_view(*title).substr(7));
      if (!decoded) throw SubscriptionFormatError("profile-title is not valid base64 UTF-8");
      name = *decoded;
    } else {
      name = std::string(base::trim(*title));
    }
  }
  if (name.empty()) {
    if (auto disposition = single(headers, "content-disposition")) {
      static const std::regex kFileName(R"re(filename="([^"]*)")re");
      std::smatch m;
      if (std::regex_search(*disposition, m, kFileName)) name = m[1].str();
    }
  }
  // Parsed even when a header has already given the name, so an invalid URL fails the whole parse.
  auto uri = utils::parseUri(url);
  if (!uri) throw SubscriptionFormatError("invalid subscription url: " + uri.error());
  if (name.empty() && uri->fragment) name = *uri->fragment;
  if (name.empty()) {
    // The path alone: a query or fragment never becomes part of the name.
    std::string_view path = uri->path;
    std::string piece(
        path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
    // The tail of the pattern also takes whatever follows the extension: "/api/sub.yaml" gives
    // "sub", and "a.json.bak" gives "a".
    static const std::regex kExtension(R"(\.(json|yaml|yml|txt)[\s\S]*)");
    name = std::regex_replace(piece, kExtension, "", std::regex_constants::format_first_only);
  }
  if (base::trim(name).empty()) name = "Remote Profile";
  return name;
}

}  // namespace

HeaderMap headerMapOf(const tk::http::Headers& headers) {
  HeaderMap out;
  // Names differing only in case fall together, and repeated values are all kept, so that `single`
  // can see a name was given more than once.
  for (auto& [name, value] : headers.fields()) out[base::asciiLower(name)].push_back(value);
  return out;
}

HeaderMap parseHeadersFromContent(std::string_view content) {
  // The views below point into this string, so it must live as long as the loop.
  std::string text = utils::safeDecodeBase64(content);
  HeaderMap out;
  std::string_view rest = text;
  // Only the first ten lines are looked at; those that are not comments still count.
  for (int n = 0; n < 10; ++n) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line.starts_with("#") || line.starts_with("//")) {
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view rawKey = line.substr(0, colon);
        // The leading "#", or else the first "//".
        rawKey.remove_prefix(rawKey.starts_with("#") ? 1 : 2);
        std::string key = base::asciiLower(std::string(base::trim(rawKey)));
        std::string value(base::trim(line.substr(colon + 1)));
        // The first line with a name wins, and each name gets one value, which is what `single`
        // asks for.
        if (!out.contains(key) && isSubInfoHeader(key) && !value.empty()) out[key] = {value};
      }
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return out;
}

HeaderMap populateHeaders(HeaderMap headers, const std::filesystem::path& stagingFile) {
  int count = 0;
  for (auto name : kSubInfoHeaders) count += headers.contains(std::string(name)) ? 1 : 0;
  // With four known headers the body is not read at all, so its encoding cannot cause an error
  // here.
  if (count >= 4) return headers;
  core::logger::Logger::named("ProfileRepositoryImpl")
      .debug("only [" + std::to_string(count) +
             "] headers found, checking file content for possible information");
  for (auto& [name, values] : parseHeadersFromContent(readUtf8(stagingFile))) {
    // The response's own headers take precedence; a name it gave twice is not replaced either,
    // although `single` will ignore it.
    if (!headers.contains(name) && !values.empty()) headers[name] = values;
  }
  return headers;
}

RemoteProfileEntity ProfileParser::parse(const std::string& url, const HeaderMap& headers,
                                         WallTime now) {
  RemoteProfileEntity p;
  p.name = nameFrom(url, headers);
  if (auto interval = single(headers, "profile-update-interval")) {
    // Whole hours only: "24" gives a day, while "1.5" throws.
    auto hours = parseInteger(std::string(base::trim(*interval)));
    if (!hours) throw SubscriptionFormatError("profile-update-interval is not an integer");
    // A negative interval, or one whose seconds do not fit the stored column, is not given.
    constexpr std::int64_t kMaxHours = std::numeric_limits<std::int64_t>::max() / 3600;
    // The bound keeps hours * 3600 within 64 bits; the largest value accepted is 2562047788015215.
    if (*hours >= 0 && *hours <= kMaxHours) p.options = ProfileOptions{std::chrono::hours(*hours)};
  }
  if (auto test = single(headers, "test-url"); test && utils::isUrl(*test)) p.testUrl = *test;
  if (auto userInfo = single(headers, "subscription-userinfo")) {
    p.subInfo = parseSubscriptionInfo(*userInfo);
    // The web page and support links are stored inside the subscription info, so without valid
    // figures they are dropped.
    if (p.subInfo) {
      if (auto web = single(headers, "profile-web-page-url"); web && utils::isUrl(*web)) {
        p.subInfo->webPageUrl = *web;
      }
      if (auto support = single(headers, "support-url"); support && utils::isUrl(*support)) {
        p.subInfo->supportUrl = *support;
      }
    }
  }
  // Every parse makes a new id, even for a URL that was parsed before.
  p.id = newProfileId();
  p.active = false;
  p.url = url;
  p.lastUpdate = localNow(now);
  return p;
}

// "upload=10; download=20; total=100; expire=0" gives 10, 20 and 100, with `kNoExpirySeconds` as
// the expiry. Empty pieces, as after a trailing semicolon, are skipped, but a piece without "="
// throws.
std::optional<SubscriptionInfo> ProfileParser::parseSubscriptionInfo(std::string_view text) {
  std::map<std::string, std::optional<std::int64_t>> values;
  std::string_view rest = text;
  for (;;) {
    std::size_t semi = rest.find(';');
    std::string piece(base::trim(rest.substr(0, semi)));
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string::npos) {
        throw SubscriptionFormatError("subscription-userinfo piece without '=': " + piece);
      }
      std::string key(base::trim(std::string_view(piece).substr(0, eq)));
      std::string_view after = std::string_view(piece).substr(eq + 1);
      // Anything after a second "=" is cut off: "total=5=6" reads as 5.
      std::string value(base::trim(after.substr(0, after.find('='))));
      // An unreadable value still records its key, which the check for total and expire below
      // relies on. A repeated key keeps its last value.
      values[key] = parseNumber(value);
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  // Byte counts and an expiry before the epoch cannot be meant: a negative figure counts as not
  // given, and so does an expiry beyond the range of date-times (one hundred million days).
  constexpr std::int64_t kLimit = 100000000LL * 86400;
  for (auto& [key, value] : values) {
    if (value && (*value < 0 || (key == "expire" && *value > kLimit))) value.reset();
  }
  auto has = [&](const char* k) { return values.contains(k); };
  // Upload and download need a value, but total and expire need only be named: "total=" is enough
  // and then means unlimited.
  if (!has("upload") || !values["upload"] || !has("download") || !values["download"] ||
      !has("total") || !has("expire")) {
    return std::nullopt;
  }
  // Zero, an unreadable value and a negative one reset above all end up as the unlimited total;
  // the expiry is treated the same way.
  std::int64_t total = values["total"].value_or(0);
  if (total == 0) total = kUnlimitedTotal;
  std::int64_t expire = values["expire"].value_or(0);
  if (expire == 0) expire = kNoExpirySeconds;
  SubscriptionInfo info;
  info.upload = *values["upload"];
  info.download = *values["download"];
  info.total = total;
  // The limit above also keeps this conversion in range: 8.64e12 seconds are 8.64e18 microseconds,
  // just below the 64-bit maximum of about 9.22e18.
  info.expire = DateTime{
      std::chrono::sys_time<std::chrono::microseconds>(std::chrono::seconds(expire)), false};
  return info;
}

// An empty string means the content names no title; an error means it could not be read. Standard
// exceptions from the helpers are turned into the error text.
std::expected<std::string, std::string> profileNameFromContent(std::string_view content) {
  try {
    auto headers = parseHeadersFromContent(content);
    auto title = single(headers, "profile-title");
    if (!title) return std::string();
    // The same naming as a download without a URL to fall back on.
    return nameFrom("", headers);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace app::features::profile
