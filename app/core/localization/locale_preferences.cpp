#include "app/core/localization/locale_preferences.h"

#include <utility>

namespace app::core::localization {

namespace {

AppLocale initialLocale(const PreferenceTextStore& store,
                        const std::vector<DeviceLocale>& deviceLocales,
                        const ErrorLogger& logError) {
  std::optional<std::string> stored = store.getString(kLocalePreferenceKey);
  if (!stored) return AppLocaleUtils::instance().findDeviceLocale(deviceLocales);
  if (*stored == "zh") return AppLocale::zhCn;
  if (std::optional<AppLocale> value = localeFromName(*stored)) return *value;
  if (logError) {
    logError("error setting locale: [" + *stored + "]", "no locale is named \"" + *stored + "\"");
  }
  return AppLocale::en;
}

}  // namespace

LocalePreferences::LocalePreferences(PreferenceTextStore& store,
                                     std::vector<DeviceLocale> deviceLocales, ErrorLogger logError)
    : store_(store), state_(initialLocale(store, deviceLocales, logError)) {}

std::expected<void, std::string> LocalePreferences::changeLocale(AppLocale locale) {
  if (auto root = build(locale); !root) return std::unexpected(root.error());
  state_ = locale;
  // Copy: a listener may add or remove listeners.
  auto listeners = listeners_;
  for (auto& [id, listener] : listeners) listener(locale);
  store_.setString(kLocalePreferenceKey, name(locale));
  return {};
}

int LocalePreferences::addListener(Listener listener) {
  int id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void LocalePreferences::removeListener(int id) { listeners_.erase(id); }

std::expected<void, std::string> preloadTranslations(const LocalePreferences& preferences) {
  auto root = build(preferences.state());
  if (!root) return std::unexpected(root.error());
  return {};
}

CurrentTranslations::CurrentTranslations(LocalePreferences& preferences)
    : preferences_(preferences),
      listener_(preferences.addListener([this](AppLocale locale) { rebuild(locale); })) {
  rebuild(preferences.state());
}

CurrentTranslations::~CurrentTranslations() { preferences_.removeListener(listener_); }

void CurrentTranslations::rebuild(AppLocale locale) {
  if (auto known = roots_.find(locale); known != roots_.end()) {
    root_ = known->second.get();
    return;
  }
  auto root = buildSync(locale);
  // The state only names a locale whose table was made available (preload, `changeLocale`); if a
  // caller skipped that, make it available now rather than show nothing.
  if (!root) root = build(locale);
  if (!root && locale != AppLocale::en) {
    rebuild(AppLocale::en);
    return;
  }
  root_ = roots_.emplace(locale, std::move(*root)).first->second.get();
}

}  // namespace app::core::localization
