#include "tarnwick-core/profile/profile_headers.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <regex>

#include "base/percent_encoding.h"
#include "base/text.h"
#include "tarnwick-core/profile/header_lines.h"

namespace tarnwick::profile {
namespace {

using hcommon::request::FirstHeader;

constexpr int64_t kUnlimitedTotal = std::numeric_limits<int64_t>::max();
constexpr int64_t kNoExpiry = 92233720368;

// A name is shown and printed: control characters are dropped so it cannot steer a terminal.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) out.push_back(c);
  }
  return out;
}

struct UrlParts {
  std::string host, path, fragment;
};

UrlParts splitUrl(std::string_view url) {
  UrlParts parts;
  if (size_t hash = url.find('#'); hash != std::string_view::npos) {
    parts.fragment = base::percentDecodeLenient(url.substr(hash + 1));
    url = url.substr(0, hash);
  }
  if (size_t q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    parts.host = std::string(authority);
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  parts.path = base::percentDecodeLenient(url);
  return parts;
}

// The last path segment with everything from the first ".json", ".yaml", ".yml" or ".txt" cut.
std::string nameFromPath(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string segment = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t cut = std::string::npos;
  for (const char* ext : {".json", ".yaml", ".yml", ".txt"}) {
    cut = std::min(cut, segment.find(ext));
  }
  return cut == std::string::npos ? segment : segment.substr(0, cut);
}

std::string nameOf(const std::string& url, const HeaderMap& headers) {
  std::string title = FirstHeader(headers, "Profile-Title");
  if (title.size() >= 7 && title.starts_with("base64:")) {
    std::string decoded;
    (void)DecodeStdBase64(std::string_view(title).substr(7), decoded);
    if (!decoded.empty()) return decoded;
  } else if (auto t = base::trim(title); !t.empty()) {
    return std::string(t);
  }

  static const std::regex kFilename("filename=\"([^\"]*)\"");
  std::string disposition = FirstHeader(headers, "Content-Disposition");
  std::smatch m;
  if (std::regex_search(disposition, m, kFilename)) {
    // A file name from outside: only its last path component is kept.
    std::string file = m[1].str();
    size_t sep = file.find_last_of("/\\");
    if (sep != std::string::npos) file = file.substr(sep + 1);
    if (!file.empty()) return file;
  }

  UrlParts parts = splitUrl(url);
  if (!parts.fragment.empty()) return parts.fragment;
  if (std::string fromPath = nameFromPath(parts.path); !fromPath.empty()) return fromPath;
  if (!parts.host.empty()) return parts.host;
  return "Remote Profile";
}

int64_t parseInt64(std::string_view s) {
  s = base::trim(s);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

// Absolute URL ("scheme:...") or absolute path ("/...").
bool isRequestUri(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == '/') return true;
  if (!std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

SubscriptionInfo subscriptionOf(std::string_view userinfo, const HeaderMap& headers) {
  std::map<std::string, int64_t> values;
  while (true) {
    size_t semi = userinfo.find(';');
    std::string_view part = userinfo.substr(0, semi);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.find('=', eq + 1) == std::string_view::npos) {
      // A negative byte count or expiry cannot be meant: the figure counts as not given.
      std::string key(base::trim(part.substr(0, eq)));
      if (int64_t v = parseInt64(part.substr(eq + 1)); v >= 0) {
        values[key] = v;
      } else {
        values.erase(key);
      }
    }
    if (semi == std::string_view::npos) break;
    userinfo.remove_prefix(semi + 1);
  }
  auto get = [&](const char* key) {
    auto it = values.find(key);
    return it == values.end() ? int64_t{0} : it->second;
  };
  SubscriptionInfo info;
  info.upload = get("upload");
  info.download = get("download");
  info.total = get("total") != 0 ? get("total") : kUnlimitedTotal;
  info.expire = get("expire") != 0 ? get("expire") : kNoExpiry;
  if (std::string page = FirstHeader(headers, "Profile-Web-Page-Url"); isRequestUri(page)) {
    info.web_page_url = page;
  }
  if (std::string support = FirstHeader(headers, "Support-Url"); isRequestUri(support)) {
    info.support_url = support;
  }
  return info;
}

}  // namespace

std::optional<int64_t> ParseDurationMs(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '-' || s.front() == '+') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  static const std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1e-6}, {"us", 1e-3}, {"\xC2\xB5s", 1e-3}, {"\xCE\xBCs", 1e-3},
      {"ms", 1.0},  {"s", 1e3},   {"m", 6e4},          {"h", 3.6e6}};
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
    }
    if (!digits) return std::nullopt;
    double number = std::stod(std::string(s.substr(0, i)));
    s.remove_prefix(i);
    const std::pair<std::string_view, double>* unit = nullptr;
    for (const auto& u : kUnits) {
      // "ms" before "m": the longest unit that matches.
      if (s.starts_with(u.first) && (unit == nullptr || u.first.size() > unit->first.size())) {
        unit = &u;
      }
    }
    if (unit == nullptr) return std::nullopt;
    s.remove_prefix(unit->first.size());
    total += number * unit->second;
  }
  if (total > 9.2e15) return std::nullopt;  // beyond the range of a duration
  auto ms = static_cast<int64_t>(std::trunc(total));
  return negative ? -ms : ms;
}

core_msg_options::CoreOptions GetOverridableCoreOptions(const HeaderMap&) {
  // No field of the override record is marked as settable by a header.
  return core_msg_options::CoreOptions{};
}

void Parse(ProfileEntity& profile, const HeaderMap& headers) {
  if (profile.name.empty()) profile.name = printable(nameOf(profile.url, headers));

  if (headers.contains("Profile-Update-Interval")) {
    std::string value = FirstHeader(headers, "Profile-Update-Interval");
    // A negative interval reads as none given, like one that does not read: no updates.
    profile.options =
        ProfileOptions{std::max<int64_t>(0, ParseDurationMs(value + "h").value_or(0))};
  }
  if (headers.contains("Subscription-Userinfo")) {
    profile.sub_info = subscriptionOf(FirstHeader(headers, "Subscription-Userinfo"), headers);
  }
  profile.override_core_options = GetOverridableCoreOptions(headers);
}

}  // namespace tarnwick::profile
