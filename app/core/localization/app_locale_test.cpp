#include "app/core/localization/app_locale.h"

#include <gtest/gtest.h>

#include <map>

namespace app::core::localization {
namespace {

std::vector<DeviceLocale> devices(const std::vector<std::string_view>& names) {
  std::vector<DeviceLocale> out;
  for (auto n : names) out.push_back(parseLocaleName(n).value());
  return out;
}

TEST(AppLocale, NamesCodesAndDisplayNames) {
  EXPECT_EQ(name(AppLocale::zhCn), "zhCn");
  EXPECT_EQ(toString(AppLocale::zhTw), "AppLocale.zhTw");
  EXPECT_EQ(localeFromName("vi"), AppLocale::vi);
  EXPECT_EQ(localeFromName("zhtw"), std::nullopt);
  EXPECT_EQ(languageCode(AppLocale::zhTw), "zh");
  EXPECT_EQ(countryCode(AppLocale::zhCn), "CN");
  EXPECT_EQ(countryCode(AppLocale::fr), std::nullopt);
  EXPECT_EQ(localeName(AppLocale::fr), "Français");
  EXPECT_EQ(localeName(AppLocale::zhTw), "中文 (繁體)");
  auto supported = AppLocaleUtils::instance().supportedLocales();
  ASSERT_EQ(supported.size(), 7u);
  EXPECT_EQ(supported[0], (DeviceLocale{"en", "", ""}));
  EXPECT_EQ(supported[6], (DeviceLocale{"zh", "", "TW"}));
}

TEST(AppLocale, FindDeviceLocale) {
  const std::pair<std::vector<std::string_view>, AppLocale> cases[] = {
      {{"de-DE", "fr-CA"}, AppLocale::fr},
      {{"en-GB", "fr-FR"}, AppLocale::en},  // an English device locale ends the search
      {{"de-DE"}, AppLocale::en},
      {{"zh-CN"}, AppLocale::zhCn},
      {{"zh-TW"}, AppLocale::zhTw},
      {{"zh-HK"}, AppLocale::zhCn},  // both Chinese values tie; the earlier wins
      {{"zh-Hant-TW"}, AppLocale::zhTw},
      {{"zh-Hant"}, AppLocale::zhCn},
      {{"zh"}, AppLocale::zhCn},
      {{"de-CN"}, AppLocale::zhCn},       // country alone scores 3
      {{"de-Latn-TW"}, AppLocale::zhTw},  // 2 with a script
      {{"en-CN"}, AppLocale::en},
      {{"fr-FR"}, AppLocale::fr},
      {{"ru_RU"}, AppLocale::ru},
      {{"th"}, AppLocale::th},
      {{"vi-VN"}, AppLocale::vi},
      {{"FR-fr", "ru"}, AppLocale::ru},  // a tag that is not recognised gives English for its step
      {{}, AppLocale::en},
  };
  for (const auto& [names, want] : cases) {
    auto list = devices(names);
    EXPECT_EQ(AppLocaleUtils::instance().findDeviceLocale(list), want)
        << (names.empty() ? "(none)" : names.front());
  }
}

TEST(AppLocale, DeviceLocalesFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<DeviceLocale> want;
  };
  const Case cases[] = {
      {{{"LANG", "fr_FR.UTF-8"}}, {{"fr", "", "FR"}}},
      {{{"LANG", "fr_FR.UTF-8"}, {"LC_MESSAGES", "ru_RU.UTF-8"}}, {{"ru", "", "RU"}}},
      {{{"LANG", "fr_FR"}, {"LC_MESSAGES", "ru_RU"}, {"LC_ALL", "th_TH.UTF-8"}},
       {{"th", "", "TH"}}},
      {{{"LANG", "de_DE.UTF-8@euro"}, {"LANGUAGE", "zh_TW:en"}},
       {{"zh", "", "TW"}, {"en", "", ""}, {"de", "", "DE"}}},
      {{{"LANG", "C"}, {"LANGUAGE", "fr"}}, {}},  // LANGUAGE is ignored in the C locale
      {{{"LANG", "POSIX.UTF-8"}}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    auto got = deviceLocalesFromEnvironment([&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, c.want);
  }
  auto zh = parseLocaleName("zh_Hant_TW.UTF-8");
  EXPECT_EQ(zh, (DeviceLocale{"zh", "Hant", "TW"}));
}

}  // namespace
}  // namespace app::core::localization
