// The app's locales, their codes and display names, and the choice of a locale from the device's
// preferred locales. English is the base locale and the fallback.
#pragma once

#include <array>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app::core::localization {

// In this order: the order of tie-breaks in device matching and of the language chooser.
enum class AppLocale { en, fr, ru, th, vi, zhCn, zhTw };

inline constexpr std::array<AppLocale, 7> kAllLocales = {
    AppLocale::en, AppLocale::fr,   AppLocale::ru,  AppLocale::th,
    AppLocale::vi, AppLocale::zhCn, AppLocale::zhTw};
inline constexpr AppLocale kBaseLocale = AppLocale::en;

// The value's name, as the preference "locale" stores it ("en", "zhCn", ...).
std::string_view name(AppLocale locale);
// "AppLocale." followed by the name, the form used in logs.
std::string toString(AppLocale locale);
std::optional<AppLocale> localeFromName(std::string_view name);
std::string_view languageCode(AppLocale locale);
std::optional<std::string_view> countryCode(AppLocale locale);
// The display name shown by the language chooser ("English", "Français", ...).
std::string_view localeName(AppLocale locale);

// A locale as the desktop reports it: any part may be empty.
struct DeviceLocale {
  std::string language;
  std::string script;
  std::string country;
  bool operator==(const DeviceLocale&) const = default;
};

// The toolkit form of a value: its language with its country (zh with CN), never a script.
DeviceLocale toolkitLocale(AppLocale locale);

class AppLocaleUtils {
 public:
  static const AppLocaleUtils& instance();

  AppLocale baseLocale() const { return kBaseLocale; }
  std::span<const AppLocale> locales() const { return kAllLocales; }
  // The toolkit locales of the seven values, in their order.
  std::vector<DeviceLocale> supportedLocales() const;
  // The best value for the device's preferred locales, in order of preference; English when none
  // is recognised or matches.
  AppLocale findDeviceLocale(std::span<const DeviceLocale> preferred) const;
};

// Reads a POSIX locale name ("fr_FR.UTF-8@euro") or a tag ("zh-Hant-TW") into its parts.
// "C" and "POSIX" give nothing.
std::optional<DeviceLocale> parseLocaleName(std::string_view text);

// The desktop's preferred locales from the environment: the list in LANGUAGE (when the effective
// locale is not "C"), then the effective message locale from LC_ALL, LC_MESSAGES or LANG, the
// first one set. `getenv` is injectable for tests.
std::vector<DeviceLocale> deviceLocalesFromEnvironment(
    const std::function<const char*(const char*)>& getenv = [](const char* n) {
      return std::getenv(n);
    });

}  // namespace app::core::localization
