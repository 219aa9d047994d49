// Settings as state-container providers: `sharedPreferencesProvider` holds the loaded store (the
// start-up sequence overrides it with the store it loaded), and `createPreference` makes the
// provider of one setting whose notifier reads the value when it is built, writes through a
// `PreferencesEntry` and, on reset, removes the key and rebuilds itself, so a default computed
// from other settings (`defaultValueFunction`) is evaluated again. Providers live for the
// process once read. Main loop thread only.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/core/preferences/preferences_entry.h"
#include "toolkit/state/notifier.h"
#include "toolkit/state/provider.h"

namespace app::core::preferences {

// The loaded preferences store; reading it before start-up has loaded the store is an error.
inline const tk::state::Provider<Store*> sharedPreferencesProvider(
    [](tk::state::Ref&) -> Store* {
      throw std::logic_error("the preferences store is not loaded");
    },
    {.name = "sharedPreferencesProvider"});

template <class T, class P = T>
struct PreferenceSpec {
  std::string key;
  T defaultValue;
  typename PreferencesEntry<T, P>::Options options{};
  // Computes the default each time the provider is built (read other providers with `read`).
  std::function<T(tk::state::Ref&)> defaultValueFunction{};
  std::optional<std::vector<T>> possibleValues{};
};

// A stored form given as JSON (an import), converted to P; a value of another JSON type throws.
template <class P>
P storedFromJson(const nlohmann::json& json) {
  if constexpr (std::is_same_v<P, bool>) {
    if (!json.is_boolean()) throw std::invalid_argument("expected a boolean, got " + json.dump());
    return json.get<bool>();
  } else if constexpr (std::is_integral_v<P>) {
    if (!json.is_number_integer()) {
      throw std::invalid_argument("expected an integer, got " + json.dump());
    }
    return json.get<P>();
  } else if constexpr (std::is_same_v<P, std::string>) {
    if (!json.is_string()) throw std::invalid_argument("expected a text, got " + json.dump());
    return json.get<std::string>();
  } else {
    return json.get<P>();
  }
}

template <class T, class P = T>
class PreferenceStateNotifier final : public tk::state::Notifier<T> {
 public:
  explicit PreferenceStateNotifier(PreferenceSpec<T, P> spec) : spec_(std::move(spec)) {}

  T build() override {
    Store* store = this->ref().watch(sharedPreferencesProvider);
    T fallback =
        spec_.defaultValueFunction ? spec_.defaultValueFunction(this->ref()) : spec_.defaultValue;
    entry_.emplace(*store, spec_.key, std::move(fallback), spec_.options);
    return entry_->read();
  }

  const std::string& key() const { return spec_.key; }
  const std::optional<std::vector<T>>& possibleValues() const { return spec_.possibleValues; }
  // The default of the current build.
  const T& defaultValue() const { return entry_->defaultValue(); }

  // Validates and stores the value; the state follows only when it was stored. Never throws.
  bool update(const T& value) {
    if (!entry_->write(value)) return false;
    this->setState(value);
    return true;
  }
  // Converts a stored form (throws when it does not convert), then writes it as `update` does.
  bool updateRaw(const P& stored) {
    T value = convert(stored);
    return update(value);
  }
  bool updateRawJson(const nlohmann::json& stored) { return updateRaw(storedFromJson<P>(stored)); }
  // Removes the key and builds the provider again (the default re-evaluated).
  void reset() {
    entry_->remove();
    this->ref().invalidateSelf();
  }
  P raw() const { return entry_->toStored(this->state()); }

 private:
  T convert(const P& stored) const {
    if (spec_.options.mapFrom) return spec_.options.mapFrom(stored);
    if constexpr (std::is_convertible_v<P, T>) {
      return static_cast<T>(stored);
    } else {
      throw InvalidTypeError();
    }
  }

  PreferenceSpec<T, P> spec_;
  std::optional<PreferencesEntry<T, P>> entry_;
};

template <class T, class P = T>
using PreferenceProvider = tk::state::NotifierProvider<PreferenceStateNotifier<T, P>>;

template <class T, class P = T>
PreferenceProvider<T, P> createPreference(PreferenceSpec<T, P> spec) {
  std::string name = spec.key;
  return PreferenceProvider<T, P>(
      [spec = std::move(spec)] { return std::make_unique<PreferenceStateNotifier<T, P>>(spec); },
      {.name = std::move(name)});
}

}  // namespace app::core::preferences
