#include "app/features/auth/data/client_auth_wire.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <regex>

#include "app/features/auth/data/client_api_envelope.h"
#include "base/ascii_case.h"
#include "base/text.h"

namespace app::features::auth {
namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::optional<std::int64_t> parseDecimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t used = 0;
  try {
    long long v = std::stoll(text, &used, 10);
    if (used != text.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

struct CoreGroup {
  const char* token;
  std::vector<const char*> aliases;
};
const std::vector<CoreGroup>& coreGroups() {
  static const std::vector<CoreGroup> kGroups = {
      {"clash", {"clash", "clashmeta", "clash-meta", "clash_meta"}},
      {"singbox", {"singbox", "sing-box", "sing_box"}},
      {"v2ray", {"v2ray", "xray"}},
  };
  return kGroups;
}

std::string withCoreSuffix(const std::string& text, const std::string& token) {
  std::string t(base::trim(text));
  std::string l = base::asciiLower(t);
  for (auto& group : coreGroups()) {
    for (auto* alias : group.aliases) {
      std::string suffix = std::string("/") + alias;
      if (endsWith(l, suffix)) return t.substr(0, t.size() - suffix.size()) + "/" + token;
    }
  }
  if (endsWith(l, "/" + token)) return t;
  if (!t.empty() && t.back() == '/') return t + token;
  return t + "/" + token;
}

}  // namespace

std::optional<std::int64_t> parseApiInt(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    auto v = value.get<std::uint64_t>();
    if (v > kMax) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::llround(d));
  }
  if (value.is_string()) return parseDecimal(value.get<std::string>());
  return std::nullopt;
}

std::optional<Time> timeFromEpochSeconds(std::int64_t seconds) {
  // The clock counts in units finer than seconds, so its range in seconds is much smaller than
  // what an int64 holds (about 292 years either side of the epoch with nanoseconds).
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(Time::duration::max()).count();
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return Time(std::chrono::seconds(seconds));
}

std::optional<Time> parseApiTimestamp(const nlohmann::json& value) {
  auto v = parseApiInt(value);
  if (!v || *v <= 0) return std::nullopt;
  return timeFromEpochSeconds(*v);
}

std::optional<Time> parseIsoDateTime(const std::string& text) {
  static const std::regex kIso(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?)?)"
      R"((Z|z|[+-]\d{2}(?::?\d{2})?)?$)");
  std::smatch m;
  std::string t(base::trim(text));
  if (!std::regex_match(t, m, kIso)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = m[4].matched ? std::stoi(m[4]) : 0;
  tm.tm_min = m[5].matched ? std::stoi(m[5]) : 0;
  tm.tm_sec = m[6].matched ? std::stoi(m[6]) : 0;
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  std::chrono::microseconds fraction{0};
  if (m[7].matched) {
    std::string digits = m[7].str().substr(0, 6);
    while (digits.size() < 6) digits += '0';
    fraction = std::chrono::microseconds(std::stoll(digits));
  }
  std::time_t seconds;
  if (m[8].matched) {
    seconds = ::timegm(&tm);
    std::string zone = m[8];
    if (zone != "Z" && zone != "z") {
      int sign = zone[0] == '-' ? -1 : 1;
      std::string digits;
      for (char c : zone) {
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
      }
      int hours = std::stoi(digits.substr(0, 2));
      int minutes = digits.size() >= 4 ? std::stoi(digits.substr(2, 2)) : 0;
      seconds -= sign * (hours * 3600 + minutes * 60);
    }
  } else {
    tm.tm_isdst = -1;
    seconds = std::mktime(&tm);
  }
  auto whole = timeFromEpochSeconds(seconds);
  if (!whole || *whole > Time::max() - fraction) return std::nullopt;
  return *whole + fraction;
}

std::optional<Time> parseApiDate(const nlohmann::json& value) {
  if (value.is_string()) {
    auto text = value.get<std::string>();
    if (text.empty()) return std::nullopt;
    return parseIsoDateTime(text);
  }
  if (value.is_number_integer()) {
    auto seconds = parseApiInt(value);
    if (!seconds) return std::nullopt;
    return timeFromEpochSeconds(*seconds);
  }
  return std::nullopt;
}

std::optional<std::string> extractSessionCookie(const tk::http::Headers& headers) {
  std::string out;
  for (auto& [name, value] : headers.fields()) {
    if (base::asciiLower(name) != "set-cookie") continue;
    std::string pair(base::trim(value.substr(0, value.find(';'))));
    auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    if (base::trim(pair.substr(0, eq)).rfind("api_", 0) != 0) continue;
    if (!out.empty()) out += "; ";
    out += pair;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string normalizeCoreToken(const std::string& coreType) {
  std::string t = base::asciiLower(std::string(base::trim(coreType)));
  for (auto& group : coreGroups()) {
    for (auto* alias : group.aliases) {
      if (t == alias) return group.token;
    }
  }
  return t;
}

std::optional<std::string> resolveSubscribeUrl(const std::optional<std::string>& link,
                                               const std::string& apiUrl,
                                               const std::string& coreType) {
  if (!link || link->empty()) return std::nullopt;
  std::string url(base::trim(*link));
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    if (!url.empty() && url.front() == '/') url.erase(0, 1);
    std::string base = apiUrl;
    if (base.empty() || base.back() != '/') base += '/';
    url = base + url;
  }
  std::string token = normalizeCoreToken(coreType);
  if (token.empty()) return url;
  // scheme://authority then path, then ?query and #fragment kept behind the new path.
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return withCoreSuffix(url, token);
  auto pathStart = url.find_first_of("/?#", schemeEnd + 3);
  if (pathStart == std::string::npos) pathStart = url.size();
  auto pathEnd = url.find_first_of("?#", pathStart);
  if (pathEnd == std::string::npos) pathEnd = url.size();
  std::string head = url.substr(0, pathStart);
  if (head.size() == schemeEnd + 3) return withCoreSuffix(url, token);  // no host
  std::string path = url.substr(pathStart, pathEnd - pathStart);
  if (path.empty()) path = "/";
  return head + withCoreSuffix(path, token) + url.substr(pathEnd);
}

}  // namespace app::features::auth
