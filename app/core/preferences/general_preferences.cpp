#include "app/core/preferences/general_preferences.h"

namespace app::core::preferences {

std::string_view actionsAtClosingName(ActionsAtClosing value) {
  switch (value) {
    case ActionsAtClosing::ask:
      return "ask";
    case ActionsAtClosing::hide:
      return "hide";
    case ActionsAtClosing::exit:
      return "exit";
  }
  return "ask";
}

std::optional<ActionsAtClosing> actionsAtClosingFromName(std::string_view name) {
  for (auto v : {ActionsAtClosing::ask, ActionsAtClosing::hide, ActionsAtClosing::exit}) {
    if (actionsAtClosingName(v) == name) return v;
  }
  return std::nullopt;
}

std::string present(ActionsAtClosing value, const localization::Translations& t) {
  auto key = value == ActionsAtClosing::ask    ? "settings.general.actionsAtClosing.askEachTime"
             : value == ActionsAtClosing::hide ? "settings.general.actionsAtClosing.hide"
                                               : "settings.general.actionsAtClosing.exit";
  auto text = t[key];
  if (text) {
    if (auto* s = std::get_if<std::string>(&*text)) return *s;
  }
  return std::string(actionsAtClosingName(value));
}

GeneralPreferences::GeneralPreferences(Store& store)
    : autoClearCacheOnExit({store, "auto_clear_cache_on_exit", false}),
      markNewProfileActive({store, "mark_new_profile_active", true}),
      actionAtClose(
          {store, "action_at_close", ActionsAtClosing::ask,
           enumByName<ActionsAtClosing>(actionsAtClosingName, actionsAtClosingFromName)},
          std::vector{ActionsAtClosing::ask, ActionsAtClosing::hide, ActionsAtClosing::exit}),
      introCompleted({store, "intro_completed", false}),
      disableMemoryLimit({store, "disable_memory_limit", true}),
      startedByUser({store, "started_by_user", false}),
      autoCheckIp({store, "auto_check_ip", true}),
      silentStart({store, "silent_start", false}),
      disableExperimentalFeatureNotice({store, "disable_experimental_feature_notice", false}),
      perAppProxyMode(
          {store, "per_app_proxy_mode", model::PerAppProxyMode::off,
           enumByName<model::PerAppProxyMode>(model::enumName<model::PerAppProxyMode>,
                                              model::enumFromName<model::PerAppProxyMode>)},
          std::vector{model::PerAppProxyMode::off, model::PerAppProxyMode::include,
                      model::PerAppProxyMode::exclude}),
      debugMode(store) {}

std::optional<std::string> PreferenceTextStoreAdapter::getString(std::string_view key) const {
  try {
    return store_.getString(std::string(key));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool PreferenceTextStoreAdapter::setString(std::string_view key, std::string_view value) {
  return store_.setString(std::string(key), std::string(value));
}

}  // namespace app::core::preferences
