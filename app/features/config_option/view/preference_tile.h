// The list tiles of the options page. `ValuePreferenceWidget` shows a free value and edits it in
// the settings input dialog; `ChoicePreferenceWidget` shows a choice and edits it in the picker
// dialog; `SwitchPreferenceTile` toggles a flag. Each follows its preference provider in the
// container (a change made anywhere shows at once) and writes through the preference's notifier,
// whose validator may still refuse the value (the tile then keeps showing the stored one). The
// container must outlive the tile. Main loop thread only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/localization/translations.h"
#include "app/core/preferences/preference_provider.h"
#include "app/features/settings/view/settings_dialogs.h"
#include "app/features/settings/view/settings_section.h"
#include "toolkit/async/future.h"
#include "toolkit/state/container.h"

namespace app::features::config_option {

using core::localization::Translations;

// A list row with a title and, under it, a subtitle; activating it runs `onActivate`.
class PreferenceTile : public Gtk::Button {
 public:
  explicit PreferenceTile(const std::string& title);

  void setSubtitle(const std::string& text);
  const Gtk::Label& titleLabel() const { return title_; }
  const Gtk::Label& subtitleLabel() const { return subtitle_; }
  // The window the tile's dialogs open over (none while the tile is not in one).
  Gtk::Window* parentWindow();

 protected:
  Gtk::Box row_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label title_;
  Gtk::Label subtitle_;
};

// A switch row bound to a flag: toggling it calls `update` with the new value; without a
// provider the switch is shown as given and cannot be changed.
class SwitchPreferenceTile : public settings::SettingsSwitchTile {
 public:
  using Provider = core::preferences::PreferenceProvider<bool>;
  SwitchPreferenceTile(tk::state::Container* container, const Provider* provider,
                       const std::string& title,
                       const std::optional<std::string>& subtitle = std::nullopt,
                       bool fixedValue = false);

 private:
  tk::Subscription subscription_;
};

template <class T, class P = T>
class ValuePreferenceWidget : public PreferenceTile {
 public:
  using Provider = core::preferences::PreferenceProvider<T, P>;
  struct Editor {
    std::function<std::string(const T&)> textOf;  // the value's text form
    std::function<std::string(const T&)> presentValue{};
    std::function<std::optional<std::string>(const T&)> formatInputValue{};
    std::function<bool(const std::string&)> validateInput{};
    std::function<std::optional<T>(const std::string&)> inputToValue{};
    bool digitsOnly = false;
    bool suggestions = false;  // offer the preference's possible values
  };

  ValuePreferenceWidget(tk::state::Container& container, const Provider& provider,
                        const std::string& title, Editor editor, const Translations& t)
      : PreferenceTile(title),
        container_(container),
        provider_(provider),
        editor_(std::move(editor)),
        t_(t),
        titleText_(title) {
    subscription_ = container_.listen(
        provider_, [this](const T*, const T& value) { showValue(value); }, true);
  }

  // Opens the input dialog; completes once a returned value was written (or nothing came back).
  tk::Future<void> edit() {
    auto& notifier = container_.notifier(provider_);
    tk::state::Container* c = &container_;
    const Provider* provider = &provider_;
    settings::SettingsInput<T> input{.title = titleText_,
                                     .initialValue = container_.read(provider_),
                                     .mapTo = editor_.inputToValue,
                                     .validator = editor_.validateInput,
                                     .valueFormatter = editor_.formatInputValue,
                                     .textOf = editor_.textOf,
                                     .onReset = [c, provider] { c->notifier(*provider).reset(); },
                                     .digitsOnly = editor_.digitsOnly};
    if (editor_.suggestions && notifier.possibleValues()) {
      input.possibleValues = *notifier.possibleValues();
    }
    return input.show(parentWindow(), t_, this).then([c, provider](const std::optional<T>& value) {
      if (value) c->notifier(*provider).update(*value);
    });
  }

 protected:
  void on_clicked() override { edit(); }

 private:
  void showValue(const T& value) {
    setSubtitle(editor_.presentValue ? editor_.presentValue(value) : editor_.textOf(value));
  }

  tk::state::Container& container_;
  const Provider& provider_;
  Editor editor_;
  const Translations& t_;
  std::string titleText_;
  tk::Subscription subscription_;
};

template <class T, class P = T>
class ChoicePreferenceWidget : public PreferenceTile {
 public:
  using Provider = core::preferences::PreferenceProvider<T, P>;

  ChoicePreferenceWidget(tk::state::Container& container, const Provider& provider,
                         const std::string& title, std::vector<T> choices,
                         std::function<std::string(const T&)> presentChoice, const Translations& t,
                         std::function<void(const T&)> onChanged = {})
      : PreferenceTile(title),
        container_(container),
        provider_(provider),
        choices_(std::move(choices)),
        presentChoice_(std::move(presentChoice)),
        onChanged_(std::move(onChanged)),
        t_(t),
        titleText_(title) {
    subscription_ = container_.listen(
        provider_, [this](const T*, const T& value) { setSubtitle(presentChoice_(value)); }, true);
  }

  // Opens the picker; completes after a chosen value was written and `onChanged` ran.
  tk::Future<void> edit() {
    tk::state::Container* c = &container_;
    const Provider* provider = &provider_;
    settings::SettingsPicker<T> picker{titleText_, container_.read(provider_), choices_,
                                       presentChoice_,
                                       [c, provider] { c->notifier(*provider).reset(); }};
    auto onChanged = onChanged_;
    return picker.show(parentWindow(), t_, this)
        .then([c, provider, onChanged](const std::optional<T>& value) {
          if (!value) return;
          c->notifier(*provider).update(*value);
          if (onChanged) onChanged(*value);
        });
  }

 protected:
  void on_clicked() override { edit(); }

 private:
  tk::state::Container& container_;
  const Provider& provider_;
  std::vector<T> choices_;
  std::function<std::string(const T&)> presentChoice_;
  std::function<void(const T&)> onChanged_;
  const Translations& t_;
  std::string titleText_;
  tk::Subscription subscription_;
};

}  // namespace app::features::config_option
