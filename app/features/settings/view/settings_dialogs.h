// The three dialogs through which one setting is edited: free text (`SettingsInputDialog`), a
// number on a slider (`SettingsSliderDialog`) and one choice of a list (`SettingsPickerDialog`).
// Each is modal and answers its result once when it closes, or none when it is closed without
// one (Cancel, Reset, Escape, the window's close button); Reset starts `onReset` without waiting.
// A caller changes its setting only when a result comes back. The dialog deletes itself after
// answering. A dialog given an `owner` (the tile or page that opened it) closes without a result
// when the owner is destroyed, so a page that is popped takes its dialogs with it. Main thread
// only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/core/localization/translations.h"
#include "app/features/settings/model/settings_input_answer.h"
#include "toolkit/async/future.h"

namespace app::features::settings {

using core::localization::Translations;

// Runs `gone` once when the watched widget is destroyed; does nothing after its own end.
class OwnerWatch {
 public:
  OwnerWatch() = default;
  OwnerWatch(const OwnerWatch&) = delete;
  OwnerWatch& operator=(const OwnerWatch&) = delete;
  ~OwnerWatch();
  // A null owner is never gone.
  void watch(Gtk::Widget* owner, std::function<void()> gone);

 private:
  static void destroyed(GtkWidget* widget, gpointer self);
  GtkWidget* owner_ = nullptr;
  gulong handler_ = 0;
  std::function<void()> gone_;
};

class SettingsInputDialog final : public Gtk::Dialog {
 public:
  struct Options {
    std::string title;        // also the field's hint
    std::string initialText;  // the formatted initial value
    std::function<bool(const std::string&)> validator{};
    std::vector<std::string> possibleValues{};  // text forms of the suggestions
    std::function<void()> onReset{};
    std::optional<std::pair<std::string, std::function<void()>>> customAction{};
    bool digitsOnly = false;
  };
  static tk::Future<std::optional<InputOutcome>> show(Gtk::Window* parent, const Translations& t,
                                                      Options options,
                                                      Gtk::Widget* owner = nullptr);

  Gtk::Entry& field() { return field_; }
  // The suggestions for the typed text, listed in the dialog under the field (above the
  // buttons, which they never cover); activating one puts its text into the field. Empty and
  // hidden without possible values.
  Gtk::ListBox& suggestionList() { return suggestions_; }
  Gtk::Button* okButton() { return ok_; }
  Gtk::Button* cancelButton() { return cancel_; }
  Gtk::Button* resetButton() { return reset_; }
  Gtk::Button* customButton() { return custom_; }

 private:
  SettingsInputDialog(Gtk::Window* parent, const Translations& t, Options options);
  void buildField();
  void buildSuggestions();
  void buildButtons(const Translations& t);
  void finish(std::optional<InputOutcome> outcome);

  Options options_;
  Gtk::Entry field_;
  Gtk::ScrolledWindow suggestionsScroll_;
  Gtk::ListBox suggestions_;
  Gtk::Button* ok_ = nullptr;
  Gtk::Button* cancel_ = nullptr;
  Gtk::Button* reset_ = nullptr;
  Gtk::Button* custom_ = nullptr;
  tk::Promise<std::optional<InputOutcome>> result_;
  bool answered_ = false;
  OwnerWatch owner_;
};

// The typed form of the input dialog: `mapTo` turns the text into the value; without it the
// text itself is the value when the type is text, and there is no result otherwise. A rejected
// text (the validator) closes without a result.
template <class T>
struct SettingsInput {
  std::string title;
  T initialValue;
  std::function<std::optional<T>(const std::string&)> mapTo{};
  std::function<bool(const std::string&)> validator{};
  std::function<std::optional<std::string>(const T&)> valueFormatter{};
  std::vector<T> possibleValues{};
  std::function<std::string(const T&)> textOf{};  // the text form of a value
  std::function<void()> onReset{};
  std::optional<std::pair<std::string, std::function<void()>>> customAction{};
  bool digitsOnly = false;

  tk::Future<std::optional<T>> show(Gtk::Window* parent, const Translations& t,
                                    Gtk::Widget* owner = nullptr) const {
    auto text = [this](const T& v) -> std::string {
      if (textOf) return textOf(v);
      if constexpr (std::is_convertible_v<T, std::string>) {
        return std::string(v);
      } else if constexpr (std::is_arithmetic_v<T>) {
        return std::to_string(v);
      } else {
        return std::string();  // other types give `textOf`
      }
    };
    SettingsInputDialog::Options o;
    o.title = title;
    std::optional<std::string> formatted =
        valueFormatter ? valueFormatter(initialValue) : std::nullopt;
    o.initialText = formatted ? *formatted : text(initialValue);
    o.validator = validator;
    for (const auto& v : possibleValues) o.possibleValues.push_back(text(v));
    o.onReset = onReset;
    o.customAction = customAction;
    o.digitsOnly = digitsOnly;
    auto mapTo = this->mapTo;
    return SettingsInputDialog::show(parent, t, std::move(o), owner)
        .then([mapTo](const std::optional<InputOutcome>& outcome) -> std::optional<T> {
          if (!outcome) return std::nullopt;
          if (outcome->via == InputOutcome::Via::ok && mapTo) return mapTo(outcome->text);
          if constexpr (std::is_constructible_v<T, std::string>) {
            return T(outcome->text);
          } else {
            return std::nullopt;
          }
        });
  }
};

class SettingsSliderDialog final : public Gtk::Dialog {
 public:
  struct Options {
    std::string title;
    double initialValue = 0;
    std::function<void()> onReset{};
    double min = 0, max = 1;
    int divisions = 1;
    std::function<std::string(double)> labelGen{};
  };
  static tk::Future<std::optional<double>> show(Gtk::Window* parent, const Translations& t,
                                                Options options, Gtk::Widget* owner = nullptr);

  Gtk::Scale& slider() { return slider_; }
  Gtk::Label& valueLabel() { return label_; }
  Gtk::Button* okButton() { return ok_; }
  Gtk::Button* resetButton() { return reset_; }

 private:
  SettingsSliderDialog(Gtk::Window* parent, const Translations& t, Options options);
  void finish(std::optional<double> value);

  Options options_;
  Gtk::Scale slider_;
  Gtk::Label label_;
  Gtk::Button* ok_ = nullptr;
  Gtk::Button* reset_ = nullptr;
  tk::Promise<std::optional<double>> result_;
  bool answered_ = false;
  OwnerWatch owner_;
};

// The picker answers the index of the chosen entry; `SettingsPicker` maps it to the value.
class SettingsPickerDialog final : public Gtk::Dialog {
 public:
  struct Options {
    std::string title;
    std::vector<std::string> titles;
    int selected = -1;
    std::function<void()> onReset{};
  };
  static tk::Future<std::optional<int>> show(Gtk::Window* parent, const Translations& t,
                                             Options options, Gtk::Widget* owner = nullptr);

  const std::vector<Gtk::RadioButton*>& rows() const { return rows_; }
  Gtk::Button* resetButton() { return reset_; }

 private:
  SettingsPickerDialog(Gtk::Window* parent, const Translations& t, Options options);
  void finish(std::optional<int> index);

  Options options_;
  // The group's first member, never shown: it holds the selection while no entry is selected.
  Gtk::RadioButton none_;
  std::vector<Gtk::RadioButton*> rows_;
  Gtk::Button* reset_ = nullptr;
  tk::Promise<std::optional<int>> result_;
  bool answered_ = false;
  OwnerWatch owner_;
};

template <class T>
struct SettingsPicker {
  std::string title;
  T selected;
  std::vector<T> options;
  std::function<std::string(const T&)> getTitle;
  std::function<void()> onReset{};

  tk::Future<std::optional<T>> show(Gtk::Window* parent, const Translations& t,
                                    Gtk::Widget* owner = nullptr) const {
    SettingsPickerDialog::Options o{title, {}, -1, onReset};
    for (std::size_t i = 0; i < options.size(); ++i) {
      o.titles.push_back(getTitle(options[i]));
      if (options[i] == selected) o.selected = static_cast<int>(i);
    }
    auto values = options;
    return SettingsPickerDialog::show(parent, t, std::move(o), owner)
        .then([values](const std::optional<int>& index) -> std::optional<T> {
          if (!index) return std::nullopt;
          return values.at(static_cast<std::size_t>(*index));
        });
  }
};

}  // namespace app::features::settings
