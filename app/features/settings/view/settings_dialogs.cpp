/*
 * Shows three modal settings dialogs, for a text, a slider value and a choice, that answer through
 * a future instead of blocking. Each show() allocates the dialog, takes the future, watches the
 * owner and only then shows the window. Buttons, closing and the owner's destruction all lead to
 * finish(), which answers once and hands the dialog to deleteLater(), so callers do not delete it.
 * Reset and the custom action run their callbacks before finish(); an empty answer stands for
 * reset, cancel and closing alike.
 */
#include "app/features/settings/view/settings_dialogs.h"

#include <glib/gi18n.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "app/core/localization/translated_text.h"
#include "app/core/widgets/dialog_lifetime.h"
#include "app/core/widgets/drawable_text.h"
#include "app/core/widgets/title_width.h"
#include "app/features/settings/model/settings_input_answer.h"
#include "app/features/settings/model/settings_input_suggestions.h"

namespace app::features::settings {
namespace {

// The toolkit's own localized label of a stock action, in capitals, mnemonic dropped.
std::string toolkitLabel(const char* label) {
  // g_dgettext() returns the label itself when there is no translation, so "_Cancel" becomes
  // "CANCEL" at worst.
  Glib::ustring text = g_dgettext("gtk30", label);
  Glib::ustring plain;
  for (auto c : text) {
    if (c != '_') plain += c;
  }
  return plain.uppercase();
}

std::string capitals(const Translations& t, const char* key) {
  return Glib::ustring(core::localization::translatedText(t, key)).uppercase();
}

// The buttons answer through the dialog's response, by these ids.
enum Response {
  // The values equal InputButton's, so an id can go straight to inputOutcome(). They are positive
  // and cannot collide with GTK's own negative ids.
  kOk = static_cast<int>(InputButton::ok),
  kCancel = static_cast<int>(InputButton::cancel),
  kReset = static_cast<int>(InputButton::reset),
  kCustom = static_cast<int>(InputButton::custom),
};

Gtk::Button* addButton(Gtk::Dialog& dialog, const std::string& label, Response id) {
  return dialog.add_button(label, id);
}

void prepare(Gtk::Dialog& dialog, Gtk::Window* parent) {
  if (parent != nullptr) dialog.set_transient_for(*parent);
  dialog.set_modal(true);
  dialog.set_resizable(false);
  dialog.get_content_area()->property_margin() = 12;
  dialog.get_content_area()->set_spacing(8);
}

}  // namespace

// The owner may outlive the dialog. Its handler holds a pointer to this watch, so it has to go
// first; owner_ is null when the owner was destroyed earlier or was never set.
OwnerWatch::~OwnerWatch() {
  if (owner_ != nullptr) g_signal_handler_disconnect(owner_, handler_);
}

// Takes one owner at most: a null owner, or a second one while the first is watched, is ignored.
// The handler keeps the address of this object, which must therefore stay in place while
// connected.
void OwnerWatch::watch(Gtk::Widget* owner, std::function<void()> gone) {
  if (owner == nullptr || owner_ != nullptr) return;
  owner_ = owner->gobj();
  gone_ = std::move(gone);
  handler_ = g_signal_connect(owner_, "destroy", G_CALLBACK(&OwnerWatch::destroyed), this);
}

void OwnerWatch::destroyed(GtkWidget*, gpointer self) {
  auto* watch = static_cast<OwnerWatch*>(self);
  // Disconnecting and clearing owner_ come before the callback, so the destructor finds nothing
  // left to disconnect on a dying widget.
  g_signal_handler_disconnect(watch->owner_, watch->handler_);
  watch->owner_ = nullptr;
  // Moved to a local because the callback finishes the dialog that holds this watch; nothing of
  // the watch is touched once it runs.
  auto gone = std::move(watch->gone_);
  if (gone) gone();
}

tk::Future<std::optional<InputOutcome>> SettingsInputDialog::show(Gtk::Window* parent,
                                                                  const Translations& t,
                                                                  Options options,
                                                                  Gtk::Widget* owner) {
  auto* dialog = new SettingsInputDialog(parent, t, std::move(options));
  // Taken before the owner is watched and the window shown, so the caller holds the future before
  // anything can answer.
  auto answer = dialog->result_.future();
  dialog->owner_.watch(owner, [dialog] { dialog->finish(std::nullopt); });
  // The static show() hides the inherited one, hence the qualified call.
  dialog->Gtk::Widget::show();
  return answer;
}

SettingsInputDialog::SettingsInputDialog(Gtk::Window* parent, const Translations& t,
                                         Options options)
    : options_(std::move(options)) {
  prepare(*this, parent);
  set_title(options_.title);
  core::widgets::fitTitle(*this);
  // The field comes first: buildSuggestions() reads its text, and the packing order puts it above
  // the list.
  buildField();
  if (!options_.possibleValues.empty()) buildSuggestions();
  buildButtons(t);
  signal_response().connect([this](int id) {
    const std::string text = field_.get_text();
    // buildButtons() adds the reset and custom buttons only when their option is set, and the two
    // unchecked calls rely on that.
    if (id == kReset) options_.onReset();
    if (id == kCustom) options_.customAction->second();
    // A text the validator refuses closes the dialog too, with an empty answer; it does not stay
    // open for a correction.
    finish(inputOutcome(id, text, options_.validator));
  });
  show_all_children();
}

void SettingsInputDialog::buildField() {
  // Set before the digits filter is connected, so the initial text does not pass through it.
  field_.set_text(options_.initialText);
  field_.set_placeholder_text(options_.title);
  // Enter in the field presses the default button, which buildButtons() makes OK.
  field_.set_activates_default(true);
  field_.set_width_chars(32);
  if (options_.digitsOnly) {
    // Only a hint for on-screen keyboards; the handler below does the refusing.
    field_.set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
    // Connected ahead of the default handler (the false argument), so stopping the emission keeps
    // the text out. It sees just the inserted piece and refuses it whole: pasting "12a" adds
    // nothing, not "12".
    field_.signal_insert_text().connect(
        [this](const Glib::ustring& text, int*) {
          if (!digitsOnlyTakes(text.raw())) field_.signal_insert_text().emission_stop();
        },
        false);
  }
  get_content_area()->pack_start(field_, Gtk::PACK_SHRINK);
}

// A list inside the dialog rather than a completion pop-up: a pop-up covered the buttons and took
// its highlighted row over the typed text on OK.
void SettingsInputDialog::buildSuggestions() {
  suggestions_.set_name("settings-input-suggestions");
  // Rows can be activated but not selected, so no row stays highlighted while the user types.
  suggestions_.set_selection_mode(Gtk::SELECTION_NONE);
  suggestions_.set_activate_on_single_click(true);
  suggestions_.signal_row_activated().connect([this](Gtk::ListBoxRow* row) {
    auto* label = dynamic_cast<Gtk::Label*>(row->get_child());
    if (label == nullptr) return;
    // Taken over on the next turn: the new text lists the suggestions anew, row included.
    Glib::signal_idle().connect_once(sigc::track_obj(
        [this, text = std::string(label->get_text())] {
          // Emits "changed", which runs refill and removes the clicked row. Being tracked, the
          // pending call does nothing if the dialog is deleted first.
          field_.set_text(text);
          field_.set_position(-1);
        },
        *this));
  });
  suggestionsScroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // Together with the natural height below, the list grows with its rows up to 200 px and scrolls
  // beyond that.
  suggestionsScroll_.set_max_content_height(200);
  suggestionsScroll_.set_propagate_natural_height(true);
  suggestionsScroll_.add(suggestions_);
  auto refill = [this] {
    // get_children() returns a separate vector, so removing rows does not disturb the loop.
    for (Gtk::Widget* row : suggestions_.get_children()) suggestions_.remove(*row);
    for (const auto& s : inputSuggestions(field_.get_text(), options_.possibleValues)) {
      auto* label = Gtk::make_managed<Gtk::Label>(s);
      label->set_xalign(0);
      label->set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
      label->set_margin_top(4);
      label->set_margin_bottom(4);
      suggestions_.append(*label);
    }
    // Rows added on later changes come after the constructor's show_all_children() and would stay
    // hidden without this.
    suggestions_.show_all();
  };
  // Fills the list for the initial text, since "changed" is connected only afterwards.
  refill();
  field_.signal_changed().connect(refill);
  get_content_area()->pack_start(suggestionsScroll_, Gtk::PACK_EXPAND_WIDGET);
  field_.grab_focus();
}

// Buttons are added as custom, reset, Cancel, OK, while the focus order runs the other way from
// OK. reset_ and custom_ stay null when their option is not set.
void SettingsInputDialog::buildButtons(const Translations& t) {
  if (options_.customAction) {
    custom_ = addButton(*this, Glib::ustring(options_.customAction->first).uppercase(), kCustom);
  }
  if (options_.onReset) reset_ = addButton(*this, capitals(t, "general.reset"), kReset);
  cancel_ = addButton(*this, toolkitLabel("_Cancel"), kCancel);
  ok_ = addButton(*this, toolkitLabel("_OK"), kOk);
  // GTK requires this before a widget can become the default.
  ok_->set_can_default(true);
  ok_->grab_default();
  // Focus goes from the field to the buttons in the model's order.
  const std::map<InputButton, Gtk::Button*> buttons = {{InputButton::ok, ok_},
                                                       {InputButton::cancel, cancel_},
                                                       {InputButton::reset, reset_},
                                                       {InputButton::custom, custom_}};
  std::vector<Gtk::Widget*> chain;
  // The map holds null for a button that was not built; passing the same two conditions here keeps
  // those entries out of the chain.
  for (InputButton b : inputFocusOrder(reset_ != nullptr, custom_ != nullptr)) {
    chain.push_back(buttons.at(b));
  }
  // set_focus_chain() is deprecated in GTK 3; the macros silence the warning for this call.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  ok_->get_parent()->set_focus_chain(chain);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// The first answer wins: if the owner is destroyed after OK, the second call returns at once. The
// result is copied before deletion is requested, so the last line uses no member of the dialog.
void SettingsInputDialog::finish(std::optional<InputOutcome> outcome) {
  if (answered_) return;
  answered_ = true;
  auto result = result_;
  core::widgets::deleteLater(this);
  result.setValue(std::move(outcome));
}

tk::Future<std::optional<double>> SettingsSliderDialog::show(Gtk::Window* parent,
                                                             const Translations& t, Options options,
                                                             Gtk::Widget* owner) {
  auto* dialog = new SettingsSliderDialog(parent, t, std::move(options));
  auto answer = dialog->result_.future();
  // If the owner goes away, the caller gets an empty answer, as after Cancel; a null owner is
  // simply not watched.
  dialog->owner_.watch(owner, [dialog] { dialog->finish(std::nullopt); });
  dialog->Gtk::Widget::show();
  return answer;
}

SettingsSliderDialog::SettingsSliderDialog(Gtk::Window* parent, const Translations& t,
                                           Options options)
    : options_(std::move(options)) {
  prepare(*this, parent);
  set_title(options_.title);
  core::widgets::fitTitle(*this);
  // A range of 0 to 10 with 5 divisions gives steps of 2. With 0 divisions the step is the whole
  // range instead of a division by zero.
  double step = (options_.max - options_.min) / std::max(1, options_.divisions);
  slider_.set_range(options_.min, options_.max);
  slider_.set_increments(step, step);
  // Turns off the range's own rounding, which could shift a fractional step.
  slider_.set_round_digits(-1);
  slider_.set_draw_value(false);
  slider_.set_size_request(280, -1);
  slider_.set_value(options_.initialValue);
  auto relabel = [this] {
    label_.set_text(options_.labelGen ? options_.labelGen(slider_.get_value()) : "");
  };
  // Snaps to the steps, as a slider with divisions does.
  slider_.signal_change_value().connect(
      [this, step](Gtk::ScrollType, double value) {
        // A drag can report any value: with min 0 and step 2, 5.2 becomes round(2.6) * 2 = 6.
        // Clamping keeps rounding errors inside the range.
        double snapped = options_.min + std::round((value - options_.min) / step) * step;
        slider_.set_value(std::clamp(snapped, options_.min, options_.max));
        // Stops the default handler, which would put the unsnapped value back.
        return true;
      },
      false);
  slider_.signal_value_changed().connect(relabel);
  // The initial value was set before the handler was connected, so the first label text has to be
  // made here.
  relabel();
  get_content_area()->pack_start(label_, Gtk::PACK_SHRINK);
  get_content_area()->pack_start(slider_, Gtk::PACK_SHRINK);

  reset_ = addButton(*this, capitals(t, "general.reset"), kReset);
  addButton(*this, toolkitLabel("_Cancel"), kCancel);
  ok_ = addButton(*this, toolkitLabel("_OK"), kOk);
  signal_response().connect([this](int id) {
    // Reset is present in this dialog even without a callback, hence the check, unlike in the
    // input dialog.
    if (id == kReset && options_.onReset) options_.onReset();
    // Reset answers empty just like Cancel; the caller learns of it through onReset alone.
    finish(id == kOk ? std::optional(slider_.get_value()) : std::nullopt);
  });
  show_all_children();
}

void SettingsSliderDialog::finish(std::optional<double> value) {
  if (answered_) return;
  answered_ = true;
  auto result = result_;
  core::widgets::deleteLater(this);
  result.setValue(value);
}

// The answer is a position in options.titles, counted from 0, not the title itself.
tk::Future<std::optional<int>> SettingsPickerDialog::show(Gtk::Window* parent,
                                                          const Translations& t, Options options,
                                                          Gtk::Widget* owner) {
  auto* dialog = new SettingsPickerDialog(parent, t, std::move(options));
  auto answer = dialog->result_.future();
  dialog->owner_.watch(owner, [dialog] { dialog->finish(std::nullopt); });
  dialog->Gtk::Widget::show();
  return answer;
}

SettingsPickerDialog::SettingsPickerDialog(Gtk::Window* parent, const Translations& t,
                                           Options options)
    : options_(std::move(options)) {
  prepare(*this, parent);
  set_title(options_.title);
  core::widgets::fitTitle(*this);
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->set_propagate_natural_height(true);
  scroller->set_max_content_height(420);
  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  // A value outside the choices (a stored level the picker does not offer) marks no entry.
  Gtk::RadioButton::Group group = none_.get_group();
  // none_ starts the group but is not packed into the list, so it can hold the mark unseen. rows_
  // follows the order of titles, which makes its index the answer.
  for (std::size_t i = 0; i < options_.titles.size(); ++i) {
    auto* row = Gtk::make_managed<Gtk::RadioButton>(
        group, core::widgets::drawableText(*list, options_.titles[i]));
    row->set_active(static_cast<int>(i) == options_.selected);
    rows_.push_back(row);
    list->pack_start(*row, Gtk::PACK_SHRINK);
  }
  // Connected after the initial marking; a click also deactivates the previous row, which
  // reports a click of its own: only the row that is active afterwards answers.
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    Gtk::RadioButton* row = rows_[i];
    row->signal_clicked().connect([this, row, i] {
      // Clicking the row that is already marked leaves it active, so it answers with the same
      // index and closes the dialog.
      if (row->get_active()) finish(static_cast<int>(i));
    });
  }
  scroller->add(*list);
  get_content_area()->pack_start(*scroller, Gtk::PACK_EXPAND_WIDGET);
  reset_ = addButton(*this, capitals(t, "general.reset"), kReset);
  addButton(*this, toolkitLabel("_Cancel"), kCancel);
  // There is no OK button: a choice answers from the row itself, so each response that arrives
  // here means no choice.
  signal_response().connect([this](int id) {
    if (id == kReset && options_.onReset) options_.onReset();
    finish(std::nullopt);
  });
  show_all_children();
}

// A choice finishes before any later response or owner signal; those find answered_ set and change
// nothing.
void SettingsPickerDialog::finish(std::optional<int> index) {
  if (answered_) return;
  answered_ = true;
  auto result = result_;
  core::widgets::deleteLater(this);
  result.setValue(index);
}

}  // namespace app::features::settings
