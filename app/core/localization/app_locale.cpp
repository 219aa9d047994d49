#include "app/core/localization/app_locale.h"

#include <cctype>

namespace app::core::localization {

namespace {

struct LocaleInfo {
  std::string_view name;
  std::string_view language;
  std::string_view country;  // empty: none
  std::string_view display;
};

constexpr std::array<LocaleInfo, 7> kInfo = {{
    {"en", "en", "", "English"},
    {"fr", "fr", "", "Français"},
    {"ru", "ru", "", "Русский"},
    {"th", "th", "", "ไทย"},
    {"vi", "vi", "", "Tiếng Việt"},
    {"zhCn", "zh", "CN", "中文 (中国)"},
    {"zhTw", "zh", "TW", "中文 (繁體)"},
}};

const LocaleInfo& info(AppLocale locale) { return kInfo[static_cast<std::size_t>(locale)]; }

bool allOf(std::string_view s, int (*pred)(int)) {
  for (unsigned char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

int isLowerAscii(int c) { return c >= 'a' && c <= 'z'; }
int isUpperAscii(int c) { return c >= 'A' && c <= 'Z'; }
int isAlphaAscii(int c) { return isLowerAscii(c) || isUpperAscii(c); }
int isDigitAscii(int c) { return c >= '0' && c <= '9'; }

// The recognised tag form: a language of two or three lower-case letters, an optional script of
// four letters, an optional country of two capital letters or three digits, separated by "-" or
// "_".
std::optional<DeviceLocale> recogniseTag(std::string_view tag) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= tag.size(); ++i) {
    if (i == tag.size() || tag[i] == '-' || tag[i] == '_') {
      parts.push_back(tag.substr(start, i - start));
      start = i + 1;
    }
  }
  DeviceLocale out;
  std::size_t i = 0;
  if (parts.empty() || (parts[0].size() != 2 && parts[0].size() != 3) ||
      !allOf(parts[0], isLowerAscii)) {
    return std::nullopt;
  }
  out.language = parts[i++];
  if (i < parts.size() && parts[i].size() == 4 && allOf(parts[i], isAlphaAscii)) {
    out.script = parts[i++];
  }
  if (i < parts.size() && ((parts[i].size() == 2 && allOf(parts[i], isUpperAscii)) ||
                           (parts[i].size() == 3 && allOf(parts[i], isDigitAscii)))) {
    out.country = parts[i++];
  }
  if (i != parts.size()) return std::nullopt;
  return out;
}

// One device locale against the seven values (English when nothing scores at least 2).
AppLocale matchOne(const DeviceLocale& device) {
  std::string tag = device.language;
  for (const std::string* part : {&device.script, &device.country}) {
    if (part->empty()) continue;
    tag += tag.empty() ? "" : "-";
    tag += *part;
  }
  std::optional<DeviceLocale> parsed = recogniseTag(tag);
  if (!parsed) return AppLocale::en;
  AppLocale best = AppLocale::en;
  int bestScore = -1;
  for (AppLocale value : kAllLocales) {
    const LocaleInfo& v = info(value);
    int score = 0;
    if (v.language == parsed->language) score += 4;
    if (!parsed->country.empty() && parsed->country == v.country) score += 2;
    if (parsed->script.empty() && v.country == parsed->country) score += 1;
    if (score > bestScore) {
      best = value;
      bestScore = score;
    }
  }
  return bestScore < 2 ? AppLocale::en : best;
}

}  // namespace

std::string_view name(AppLocale locale) { return info(locale).name; }

std::string toString(AppLocale locale) { return "AppLocale." + std::string(name(locale)); }

std::optional<AppLocale> localeFromName(std::string_view text) {
  for (AppLocale value : kAllLocales) {
    if (info(value).name == text) return value;
  }
  return std::nullopt;
}

std::string_view languageCode(AppLocale locale) { return info(locale).language; }

std::optional<std::string_view> countryCode(AppLocale locale) {
  std::string_view c = info(locale).country;
  if (c.empty()) return std::nullopt;
  return c;
}

std::string_view localeName(AppLocale locale) { return info(locale).display; }

DeviceLocale toolkitLocale(AppLocale locale) {
  return {std::string(languageCode(locale)), "", std::string(info(locale).country)};
}

const AppLocaleUtils& AppLocaleUtils::instance() {
  static const AppLocaleUtils utils;
  return utils;
}

std::vector<DeviceLocale> AppLocaleUtils::supportedLocales() const {
  std::vector<DeviceLocale> out;
  for (AppLocale value : kAllLocales) out.push_back(toolkitLocale(value));
  return out;
}

AppLocale AppLocaleUtils::findDeviceLocale(std::span<const DeviceLocale> preferred) const {
  for (const DeviceLocale& device : preferred) {
    AppLocale step = matchOne(device);
    if (step != AppLocale::en) return step;
    if (device.language == "en") return AppLocale::en;
  }
  return AppLocale::en;
}

std::optional<DeviceLocale> parseLocaleName(std::string_view text) {
  // Drop the encoding and the modifier of a POSIX name.
  text = text.substr(0, text.find_first_of(".@"));
  if (text.empty() || text == "C" || text == "POSIX") return std::nullopt;
  DeviceLocale out;
  std::size_t start = 0;
  int index = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i != text.size() && text[i] != '-' && text[i] != '_') continue;
    std::string_view part = text.substr(start, i - start);
    start = i + 1;
    if (index++ == 0) {
      out.language = part;
    } else if (part.size() == 4 && out.script.empty() && out.country.empty()) {
      out.script = part;
    } else if (out.country.empty()) {
      out.country = part;
    }
  }
  return out;
}

std::vector<DeviceLocale> deviceLocalesFromEnvironment(
    const std::function<const char*(const char*)>& getenv) {
  auto value = [&](const char* n) -> std::string_view {
    const char* v = getenv(n);
    return v ? std::string_view(v) : std::string_view();
  };
  std::string_view effective;
  for (const char* n : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    effective = value(n);
    if (!effective.empty()) break;
  }
  std::vector<DeviceLocale> out;
  std::optional<DeviceLocale> main = parseLocaleName(effective);
  // As with gettext, LANGUAGE only counts when a real locale is in effect.
  if (main) {
    std::string_view list = value("LANGUAGE");
    while (!list.empty()) {
      std::size_t colon = list.find(':');
      std::string_view item = list.substr(0, colon);
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
      if (auto parsed = parseLocaleName(item)) out.push_back(*parsed);
    }
    out.push_back(*main);
  }
  return out;
}

}  // namespace app::core::localization
