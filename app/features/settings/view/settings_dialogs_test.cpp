/*
 * Drives the settings dialogs through their buttons and fields and reads what comes back from the
 * futures, next to a plain check of how suggestions are ordered. `show` returns a future and not
 * the dialog, so a test finds the open one among GTK's toplevel windows, acts on it, then passes
 * the future to `answer`, which runs the main loop first. A dialog deletes itself after answering,
 * so its pointer serves for one round and the next round opens a new dialog. The dialog tests
 * share a fixture that opens the display and loads the English texts.
 */
#include "app/features/settings/view/settings_dialogs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/widgets/title_width.h"
#include "app/features/settings/model/settings_input_suggestions.h"
#include "base/testing/test_paths.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/testing/display.h"

namespace app::features::settings {
namespace {

// Runs what is queued without blocking and returns once nothing is pending, so a timeout that is
// not yet due is not waited for.
void drain() {
  while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
}

void screenshot(Gtk::Widget& widget, const std::string& name) {
  // Layout happens in the main loop, so the size read below is settled only after this.
  drain();
  // A widget without an allocation would give a zero-sized image; the lower bound of 1 keeps the
  // surface valid.
  auto surface =
      Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, std::max(1, widget.get_allocated_width()),
                                  std::max(1, widget.get_allocated_height()));
  auto cr = Cairo::Context::create(surface);
  // An ARGB32 surface starts transparent, so it is painted white before the widget is drawn over
  // it.
  cr->set_source_rgb(1, 1, 1);
  cr->paint();
  gtk_widget_draw(widget.gobj(), cr->cobj());
  const auto dir = std::filesystem::path(::base::testing::binaryDir()) / "artifacts" / "settings";
  std::filesystem::create_directories(dir);
  surface->write_to_png((dir / (name + ".png")).string());
}

// A future that is still pending fails the test here and yields no value, so a comparison with
// `nullopt` cannot pass unnoticed for a dialog that never answered.
template <class T>
std::optional<T> answer(const tk::Future<std::optional<T>>& f) {
  drain();
  EXPECT_TRUE(f.isReady());
  return f.isReady() ? f.value() : std::nullopt;
}

TEST(SettingsInputSuggestionsTest, MatchesOrTheTypedTextFirst) {
  const std::vector<std::string> candidates = {"https://dns.example/q", "udp://1.1.1.1",
                                               "tcp://1.1.1.1", "local"};
  // The typed text is part of two candidates, so these alone are listed, in their given order and
  // without "1.1" itself.
  EXPECT_EQ(inputSuggestions("1.1", candidates),
            (std::vector<std::string>{"udp://1.1.1.1", "tcp://1.1.1.1"}));
  // Matching respects case: "LOC" is not found in "local", so the typed text leads and the whole
  // list follows.
  EXPECT_EQ(inputSuggestions("LOC", candidates),
            (std::vector<std::string>{"LOC", "https://dns.example/q", "udp://1.1.1.1",
                                      "tcp://1.1.1.1", "local"}));
  // Text equal to a candidate does not narrow the list to that one entry; it moves to the front,
  // is not repeated, and the others stay on offer.
  EXPECT_EQ(inputSuggestions("local", candidates),
            (std::vector<std::string>{"local", "https://dns.example/q", "udp://1.1.1.1",
                                      "tcp://1.1.1.1"}));
}

class SettingsDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tk::testing::openTestDisplay()) << "this test needs a display (run under Xvfb)";
    Gtk::Main::init_gtkmm_internals();
    t = core::localization::buildSync(core::localization::AppLocale::en).value();
  }
  // Runs before the fixture's members are destroyed, so events left over from a dialog are handled
  // while `t` still exists.
  void TearDown() override { drain(); }
  std::unique_ptr<Translations> t;
};

TEST_F(SettingsDialogsTest, InputDialogMapsValidatesResetsAndRunsTheCustomAction) {
  // The order of the conditions protects `std::stoi`: empty text and non-digits would make it
  // throw, and five digits at most keep the number within 99999. "70000" gets as far as the last
  // comparison and fails there.
  auto isPort = [](const std::string& s) {
    return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), ::isdigit) &&
           std::stoi(s) > 0 && std::stoi(s) < 65536;
  };
  // `mapTo` converts without checking, which holds because text refused by `isPort` closes the
  // dialog without a result and so is not mapped.
  SettingsInput<int> port{
      .title = "Mixed Port",
      .initialValue = 7895,
      .mapTo = [](const std::string& s) -> std::optional<int> { return std::stoi(s); },
      .validator = isPort,
      .onReset = [] {},
      .digitsOnly = true};
  SettingsInputDialog* dialog = nullptr;
  // Points `dialog` at the visible input dialog; the visibility test passes over one that is
  // hidden but still listed.
  auto open = [&](auto& input) {
    auto f = input.show(nullptr, *t);
    for (auto* w : Gtk::Window::list_toplevels()) {
      if (auto* d = dynamic_cast<SettingsInputDialog*>(w); d && d->get_visible()) dialog = d;
    }
    return f;
  };
  auto accepted = open(port);
  ASSERT_NE(dialog, nullptr);
  // No `valueFormatter` or `textOf` is given, so the number reaches the field through
  // `std::to_string`.
  EXPECT_EQ(dialog->field().get_text(), "7895");
  EXPECT_EQ(dialog->resetButton()->get_label(), "RESET");
  EXPECT_EQ(dialog->customButton(), nullptr);
  screenshot(*dialog, "settings_input_dialog");
  dialog->field().set_text("2080");
  dialog->okButton()->clicked();
  EXPECT_EQ(answer(accepted), 2080);

  auto rejected = open(port);
  dialog->field().set_text("70000");
  dialog->okButton()->clicked();
  EXPECT_EQ(answer(rejected), std::nullopt);

  int resets = 0;
  // `show` copies `onReset` into the dialog's options, so the counter has to be installed before
  // the dialog is opened.
  port.onReset = [&] { ++resets; };
  auto reset = open(port);
  dialog->resetButton()->clicked();
  EXPECT_EQ(answer(reset), std::nullopt);
  EXPECT_EQ(resets, 1);

  // Without mapTo a text value is the text itself; the custom action closes with it too.
  int customRuns = 0;
  SettingsInput<std::string> text{
      .title = "Interval",
      .initialValue = "6",
      .customAction = std::pair<std::string, std::function<void()>>("Auto", [&] { ++customRuns; })};
  auto custom = open(text);
  EXPECT_EQ(dialog->customButton()->get_label(), "AUTO");
  // A button whose option is missing is not created and its getter returns null, here for
  // `onReset` and above for `customAction`.
  EXPECT_EQ(dialog->resetButton(), nullptr);
  dialog->field().set_text("12");
  dialog->customButton()->clicked();
  EXPECT_EQ(answer(custom), std::optional<std::string>("12"));
  EXPECT_EQ(customRuns, 1);

  auto dismissed = open(text);
  // GTK sends this response when a dialog is closed by its window; emitting it directly needs no
  // window manager.
  dialog->response(Gtk::RESPONSE_DELETE_EVENT);
  EXPECT_EQ(answer(dismissed), std::nullopt);
}

// The suggestions sit in the dialog between the field and the buttons: OK stays in view and
// takes the typed text; a suggestion is taken only when it is chosen.
TEST_F(SettingsDialogsTest, InputSuggestionsLeaveOkWithTheTypedText) {
  SettingsInput<std::string> url{
      .title = "Connection Test URL",
      .initialValue = "http://a.example/generate_204",
      .possibleValues = {"http://a.example/generate_204", "http://b.example/generate_204",
                         "http://c.example/204"}};
  // Returns the future together with its dialog, as both are needed for each round.
  auto open = [&] {
    auto f = url.show(nullptr, *t);
    SettingsInputDialog* dialog = nullptr;
    for (auto* w : Gtk::Window::list_toplevels()) {
      if (auto* d = dynamic_cast<SettingsInputDialog*>(w); d && d->get_visible()) dialog = d;
    }
    return std::pair{f, dialog};
  };
  auto [typed, dialog] = open();
  ASSERT_NE(dialog, nullptr);
  // Modal, and wide enough for its whole title in the title bar.
  EXPECT_TRUE(dialog->get_modal());
  drain();
  EXPECT_GE(dialog->get_allocated_width(), core::widgets::titleWidth(*dialog));
  dialog->field().set_text("http://typed.example/x");
  drain();
  // Without rows the position check below would prove nothing.
  ASSERT_FALSE(dialog->suggestionList().get_children().empty());
  // The list's own height may include rows that are scrolled out of sight, so its parent is
  // measured instead.
  Gtk::Widget& list = *dialog->suggestionList().get_parent();  // as far as it is shown
  int x = 0, listBottom = 0, okTop = 0;
  // Both edges are converted to the dialog's coordinates, which makes them comparable: the list's
  // bottom (y equal to its height) and the top of OK (y of 0).
  ASSERT_TRUE(list.translate_coordinates(*dialog, 0, list.get_allocated_height(), x, listBottom));
  ASSERT_TRUE(dialog->okButton()->translate_coordinates(*dialog, 0, 0, x, okTop));
  EXPECT_LE(listBottom, okTop) << "the suggestions end above OK";
  screenshot(*dialog, "settings_input_suggestions");
  dialog->okButton()->clicked();
  EXPECT_EQ(answer(typed), std::optional<std::string>("http://typed.example/x"));

  auto [chosen, again] = open();
  ASSERT_NE(again, nullptr);
  // Only the second of the three URLs contains this text.
  again->field().set_text("b.example");
  drain();
  Gtk::ListBoxRow* row = nullptr;
  // `Gtk::ListBox` holds its entries in rows, which makes the static cast valid; the label inside
  // is checked, as a row can hold another widget.
  for (auto* child : again->suggestionList().get_children()) {
    auto* r = static_cast<Gtk::ListBoxRow*>(child);
    auto* label = dynamic_cast<Gtk::Label*>(r->get_child());
    if (label && label->get_text() == "http://b.example/generate_204") row = r;
  }
  ASSERT_NE(row, nullptr);
  row->activate();
  tk::drainMainLoop();
  drain();
  // Choosing a suggestion only fills the field; the future is answered by the click on OK that
  // follows.
  EXPECT_EQ(again->field().get_text(), "http://b.example/generate_204");
  again->okButton()->clicked();
  EXPECT_EQ(answer(chosen), std::optional<std::string>("http://b.example/generate_204"));
}

TEST_F(SettingsDialogsTest, SliderAndPickerAnswerTheirValues) {
  auto slider = SettingsSliderDialog::show(
      nullptr, *t,
      {.title = "Update Interval",
       .initialValue = 6,
       .min = 1,
       .max = 60,
       .divisions = 60,
       .labelGen = [](double v) { return std::to_string(static_cast<int>(v)) + " h"; }});
  SettingsSliderDialog* sliderDialog = nullptr;
  for (auto* w : Gtk::Window::list_toplevels()) {
    if (auto* d = dynamic_cast<SettingsSliderDialog*>(w); d && d->get_visible()) sliderDialog = d;
  }
  ASSERT_NE(sliderDialog, nullptr);
  EXPECT_EQ(sliderDialog->valueLabel().get_text(), "6 h");
  sliderDialog->slider().set_value(12);
  // Read without running the main loop: moving the slider has to update the label at once.
  EXPECT_EQ(sliderDialog->valueLabel().get_text(), "12 h");
  screenshot(*sliderDialog, "settings_slider_dialog");
  sliderDialog->okButton()->clicked();
  EXPECT_EQ(answer(slider), 12.0);

  SettingsPicker<std::string> picker{.title = "Log Level",
                                     .selected = "warn",
                                     .options = {"trace", "debug", "info", "warn"},
                                     .getTitle = [](const std::string& s) { return s; }};
  auto picked = picker.show(nullptr, *t);
  SettingsPickerDialog* pickerDialog = nullptr;
  for (auto* w : Gtk::Window::list_toplevels()) {
    if (auto* d = dynamic_cast<SettingsPickerDialog*>(w); d && d->get_visible()) pickerDialog = d;
  }
  ASSERT_NE(pickerDialog, nullptr);
  // `show` finds the selected entry by comparing values: "warn" is at index 3, and `rows()` has
  // the same order as the options.
  EXPECT_TRUE(pickerDialog->rows()[3]->get_active());
  screenshot(*pickerDialog, "settings_picker_dialog");
  // The picker needs no OK: a click on a row answers its index, here 1, which is mapped back to
  // "debug".
  pickerDialog->rows()[1]->clicked();
  EXPECT_EQ(answer(picked), std::optional<std::string>("debug"));
}

}  // namespace
}  // namespace app::features::settings
