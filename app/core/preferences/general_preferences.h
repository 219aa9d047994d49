// The general settings of the app, each an observable entry of the preferences store, and the
// enumerations they store by name. `GeneralPreferences` must not outlive the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/core/localization/locale_preferences.h"
#include "app/core/localization/translations.h"
#include "app/core/model/per_app_proxy_mode.h"
#include "app/core/preferences/preferences_notifier.h"

namespace app::core::preferences {

// What closing the window does.
enum class ActionsAtClosing { ask, hide, exit };
std::string_view actionsAtClosingName(ActionsAtClosing value);
std::optional<ActionsAtClosing> actionsAtClosingFromName(std::string_view name);
std::string present(ActionsAtClosing value, const localization::Translations& t);

// The mapping of an enumeration stored by its name: a name that matches no value fails the read,
// so the entry answers its default.
template <class E>
typename PreferencesEntry<E, std::string>::Options enumByName(
    std::string_view (*toName)(E), std::optional<E> (*fromName)(std::string_view)) {
  typename PreferencesEntry<E, std::string>::Options o;
  o.mapTo = [toName](const E& e) { return std::string(toName(e)); };
  o.mapFrom = [fromName](const std::string& s) {
    if (auto e = fromName(s)) return *e;
    throw std::invalid_argument("no value named \"" + s + "\"");
  };
  return o;
}

class DebugModeNotifier {
 public:
  explicit DebugModeNotifier(Store& store)
      : entry_(store, "debug_mode", false), state_(entry_.read()) {}
  bool state() const { return state_; }
  // The state follows at once; the write's outcome is not looked at.
  void update(bool value) {
    state_ = value;
    entry_.write(value);
  }

 private:
  PreferencesEntry<bool> entry_;
  bool state_;
};

struct GeneralPreferences {
  explicit GeneralPreferences(Store& store);

  PreferencesNotifier<bool> autoClearCacheOnExit;
  PreferencesNotifier<bool> markNewProfileActive;
  PreferencesNotifier<ActionsAtClosing, std::string> actionAtClose;
  PreferencesNotifier<bool> introCompleted;
  PreferencesNotifier<bool> disableMemoryLimit;
  PreferencesNotifier<bool> startedByUser;
  PreferencesNotifier<bool> autoCheckIp;
  PreferencesNotifier<bool> silentStart;
  PreferencesNotifier<bool> disableExperimentalFeatureNotice;
  PreferencesNotifier<model::PerAppProxyMode, std::string> perAppProxyMode;
  DebugModeNotifier debugMode;
};

// The locale choice's view of the store.
class PreferenceTextStoreAdapter final : public localization::PreferenceTextStore {
 public:
  explicit PreferenceTextStoreAdapter(Store& store) : store_(store) {}
  std::optional<std::string> getString(std::string_view key) const override;
  bool setString(std::string_view key, std::string_view value) override;

 private:
  Store& store_;
};

}  // namespace app::core::preferences
