#include "app/core/localization/locale_preferences.h"

#include <gtest/gtest.h>

#include <map>

namespace app::core::localization {
namespace {

class FakeStore : public PreferenceTextStore {
 public:
  std::optional<std::string> getString(std::string_view key) const override {
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  bool setString(std::string_view key, std::string_view value) override {
    ++writes;
    if (failWrites) return false;
    values[std::string(key)] = value;
    return true;
  }
  std::map<std::string, std::string> values;
  bool failWrites = false;
  int writes = 0;
};

struct Logged {
  std::vector<std::string> messages;
  ErrorLogger logger() {
    return [this](std::string_view m, std::string_view) { messages.emplace_back(m); };
  }
};

TEST(LocalePreferences, InitialLocaleFromTheStoredName) {
  const std::pair<std::string_view, AppLocale> valid[] = {{"zh", AppLocale::zhCn},
                                                          {"zhTw", AppLocale::zhTw},
                                                          {"th", AppLocale::th},
                                                          {"en", AppLocale::en}};
  for (const auto& [stored, want] : valid) {
    FakeStore store;
    store.values["locale"] = stored;
    Logged log;
    LocalePreferences prefs(store, {{"fr", "", "FR"}}, log.logger());
    EXPECT_EQ(prefs.state(), want) << stored;
    EXPECT_TRUE(log.messages.empty());
    EXPECT_EQ(store.writes, 0);
  }
  for (std::string_view stored : {"zh_TW", "english", "zhtw", "ZHTW", ""}) {
    FakeStore store;
    store.values["locale"] = stored;
    Logged log;
    LocalePreferences prefs(store, {{"fr", "", "FR"}}, log.logger());
    EXPECT_EQ(prefs.state(), AppLocale::en) << stored;
    EXPECT_EQ(log.messages,
              std::vector<std::string>{"error setting locale: [" + std::string(stored) + "]"});
    EXPECT_EQ(store.values["locale"], stored);
    EXPECT_EQ(store.writes, 0);
  }
}

TEST(LocalePreferences, InitialLocaleFromTheDeviceWhenNothingIsStored) {
  FakeStore store;
  LocalePreferences prefs(store, {{"de", "", "DE"}, {"fr", "", "CA"}}, nullptr);
  EXPECT_EQ(prefs.state(), AppLocale::fr);
  EXPECT_FALSE(store.values.count("locale"));
}

TEST(LocalePreferences, ChangeLocaleSwitchesTellsAndStores) {
  FakeStore store;
  store.values["locale"] = "zh";
  LocalePreferences prefs(store, {}, nullptr);
  std::vector<AppLocale> seen;
  prefs.addListener([&](AppLocale l) {
    EXPECT_EQ(prefs.state(), l);
    seen.push_back(l);
  });
  ASSERT_TRUE(prefs.changeLocale(AppLocale::en).has_value());
  EXPECT_EQ(prefs.state(), AppLocale::en);
  EXPECT_EQ(store.values["locale"], "en");
  EXPECT_EQ(seen, std::vector<AppLocale>{AppLocale::en});

  // The next start begins with the stored choice, whatever the device says.
  LocalePreferences next(store, {{"fr", "", "FR"}}, nullptr);
  EXPECT_EQ(next.state(), AppLocale::en);
}

TEST(LocalePreferences, AFailedWriteStillSwitchesForThisRun) {
  FakeStore store;
  store.failWrites = true;
  LocalePreferences prefs(store, {{"ru", "", ""}}, nullptr);
  ASSERT_TRUE(prefs.changeLocale(AppLocale::en).has_value());
  EXPECT_EQ(prefs.state(), AppLocale::en);
  EXPECT_EQ(store.writes, 1);
}

TEST(LocalePreferences, ATableThatCannotBeMadeAvailableChangesNothing) {
  for (AppLocale locale : kAllLocales) {
    if (app::gen::hasGeneratedTable(locale)) continue;
    FakeStore store;
    store.values["locale"] = "en";
    LocalePreferences prefs(store, {}, nullptr);
    int calls = 0;
    prefs.addListener([&](AppLocale) { ++calls; });
    auto r = prefs.changeLocale(locale);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(prefs.state(), AppLocale::en);
    EXPECT_EQ(store.values["locale"], "en");
    EXPECT_EQ(calls, 0);
  }
}

TEST(CurrentTranslations, SharesOneRootUntilTheLocaleChanges) {
  FakeStore store;
  store.values["locale"] = "en";
  LocalePreferences prefs(store, {}, nullptr);
  ASSERT_TRUE(preloadTranslations(prefs).has_value());
  CurrentTranslations current(prefs);
  const Translations* first = &current.get();
  EXPECT_EQ(&current.get(), first);
  EXPECT_EQ(current.get().settings().general().locale(), "Language");
  ASSERT_TRUE(prefs.changeLocale(AppLocale::en).has_value());
  EXPECT_EQ(current.get().general().appTitle(), "Vexlane");
}

// Screens and notifiers keep a reference to the root they were built with; a change of locale
// there and back must leave every such reference readable.
TEST(CurrentTranslations, RootsHandedOutOutliveChangesOfLocale) {
  FakeStore store;
  store.values["locale"] = "en";
  LocalePreferences prefs(store, {}, nullptr);
  ASSERT_TRUE(preloadTranslations(prefs).has_value());
  CurrentTranslations current(prefs);
  const Translations& english = current.get();
  ASSERT_TRUE(prefs.changeLocale(AppLocale::fr).has_value());
  const Translations& french = current.get();
  EXPECT_EQ(french.settings().general().locale(), "Langue");
  ASSERT_TRUE(prefs.changeLocale(AppLocale::en).has_value());
  EXPECT_EQ(current.get().settings().general().locale(), "Language");
  EXPECT_EQ(english.settings().general().locale(), "Language");
  EXPECT_EQ(french.settings().general().locale(), "Langue");
  EXPECT_EQ(&current.get(), &english) << "a locale chosen again gets its root back";
}

}  // namespace
}  // namespace app::core::localization
