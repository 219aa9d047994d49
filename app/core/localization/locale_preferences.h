// The current locale of the app: the stored choice (the preference "locale"), else the device's
// preferred locales, else English; and `CurrentTranslations`, the root of the current locale that
// every screen reads. Both live on the user-interface thread.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/localization/app_locale.h"
#include "app/core/localization/translations.h"

namespace app::core::localization {

// The part of the preferences store the locale choice uses: one text entry by key.
class PreferenceTextStore {
 public:
  virtual ~PreferenceTextStore() = default;
  virtual std::optional<std::string> getString(std::string_view key) const = 0;
  // Answers the store's success flag.
  virtual bool setString(std::string_view key, std::string_view value) = 0;
};

// Where the locale choice reports a stored value that names no locale.
using ErrorLogger = std::function<void(std::string_view message, std::string_view error)>;

inline constexpr std::string_view kLocalePreferenceKey = "locale";

class LocalePreferences {
 public:
  // Computes the initial locale: the stored name ("zh", stored by earlier versions, stands for
  // zhCn), or the device's choice when nothing is stored; a stored text that names no locale is
  // logged and gives English for this run. Nothing is written back. The store must outlive this.
  LocalePreferences(PreferenceTextStore& store, std::vector<DeviceLocale> deviceLocales,
                    ErrorLogger logError);

  AppLocale state() const { return state_; }

  // Makes the locale's table available, switches to it, tells the listeners, then stores its name.
  // Fails, changing nothing, when the table cannot be made available. A failed write of the
  // preference is not reported: the locale holds for this run.
  std::expected<void, std::string> changeLocale(AppLocale locale);

  using Listener = std::function<void(AppLocale)>;
  int addListener(Listener listener);
  void removeListener(int id);

 private:
  PreferenceTextStore& store_;
  AppLocale state_;
  std::map<int, Listener> listeners_;
  int nextListener_ = 0;
};

// Makes the initial locale's table available before the first screen is built, so that
// `CurrentTranslations` can construct its root at once.
std::expected<void, std::string> preloadTranslations(const LocalePreferences& preferences);

// The root of the current locale. Between changes of locale all readers share one root; a change
// makes the new locale's root the current one. Every root handed out stays alive as long as this
// object, so a screen or notifier that kept a reference across a change of locale reads the old
// language instead of freed memory; a locale chosen again gets its earlier root back. Must not
// outlive `preferences`.
class CurrentTranslations {
 public:
  explicit CurrentTranslations(LocalePreferences& preferences);
  ~CurrentTranslations();
  CurrentTranslations(const CurrentTranslations&) = delete;
  CurrentTranslations& operator=(const CurrentTranslations&) = delete;

  const Translations& get() const { return *root_; }

 private:
  void rebuild(AppLocale locale);

  LocalePreferences& preferences_;
  int listener_;
  std::map<AppLocale, std::unique_ptr<Translations>> roots_;
  const Translations* root_ = nullptr;
};

}  // namespace app::core::localization
