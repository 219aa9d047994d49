// Runs on a display (Xvfb): the dialog's widgets and its presenter.
#include "app/features/window/view/window_closing_dialog.h"

#include <gtest/gtest.h>
#include <gtkmm/main.h>

#include "app/features/window/testing/desktop_fakes.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/testing/display.h"

namespace app::features::window {
namespace {

using core::preferences::ActionsAtClosing;

class ClosingDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tk::testing::openTestDisplay()) GTEST_SKIP() << "needs a display (run under Xvfb)";
    Gtk::Main::init_gtkmm_internals();
  }

  testing::Journal journal;
  testing::FakeWindowManager window{journal};
  WindowNotifier notifier{{&window}};
  testing::TempPreferences prefs;
  core::preferences::GeneralPreferences general{*prefs.store};
  core::localization::Translations english;
  TranslationsSource texts{[this]() -> const core::localization::Translations& { return english; },
                           nullptr};
  GtkClosingDialogPresenter presenter{{}, notifier, general.actionAtClose, texts};
};

std::vector<std::string> buttonLabels(Gtk::Dialog& dialog) {
  std::vector<std::string> out;
  for (auto* child : dialog.get_action_area()->get_children()) {
    if (auto* b = dynamic_cast<Gtk::Button*>(child)) out.push_back(b->get_label());
  }
  return out;
}

TEST_F(ClosingDialogTest, AsksWithItsTextsAndButtonsInOrder) {
  auto shown = presenter.show();
  auto* dialog = presenter.dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->property_text().get_value(), "Hide or Exit the application?");
  EXPECT_EQ(buttonLabels(*dialog), (std::vector<std::string>{"Exit", "Hide"}));
  EXPECT_FALSE(dialog->remember());
  // The tick box has its text beside it as its name for screen readers.
  std::function<Gtk::CheckButton*(Gtk::Widget&)> tickBox = [&](Gtk::Widget& w) {
    if (auto* box = dynamic_cast<Gtk::CheckButton*>(&w)) return box;
    if (auto* container = dynamic_cast<Gtk::Container*>(&w)) {
      for (auto* child : container->get_children()) {
        if (auto* found = tickBox(*child)) return found;
      }
    }
    return static_cast<Gtk::CheckButton*>(nullptr);
  };
  Gtk::CheckButton* remember = tickBox(*dialog);
  ASSERT_NE(remember, nullptr);
  const char* name = atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(remember->gobj())));
  EXPECT_STREQ(name, "Remember my choice");
  dialog->response(GTK_RESPONSE_DELETE_EVENT);
  ASSERT_TRUE(tk::runUntil([&] { return shown.isReady(); }));
  // Dismissed: nothing stored, the window neither hidden nor gone.
  EXPECT_EQ(prefs.store->getString("action_at_close"), std::nullopt);
  EXPECT_TRUE(journal.empty());
}

TEST_F(ClosingDialogTest, TheButtonsActWithTheRememberedChoice) {
  struct Case {
    int response;
    bool tick;
    std::optional<std::string> stored;
    std::string windowStep;
  };
  const Case cases[] = {
      {WindowClosingDialog::kHide, true, "hide", "hide"},
      {WindowClosingDialog::kHide, false, std::nullopt, "hide"},
      {WindowClosingDialog::kExit, true, "exit", "window.destroy"},
  };
  for (const auto& c : cases) {
    prefs.store->remove("action_at_close");
    general.actionAtClose.reset();
    journal.clear();
    window.destroyed = false;
    auto shown = presenter.show();
    auto* dialog = presenter.dialog();
    ASSERT_NE(dialog, nullptr);
    if (c.tick) {
      // A press anywhere on the row ticks the box.
      GdkEventButton release{};
      release.type = GDK_BUTTON_RELEASE;
      release.button = 1;
      auto* row = dynamic_cast<Gtk::EventBox*>(dialog->get_message_area()->get_children().back());
      ASSERT_NE(row, nullptr);
      gboolean handled = FALSE;
      g_signal_emit_by_name(row->gobj(), "button-release-event", &release, &handled);
      EXPECT_TRUE(handled);
      EXPECT_TRUE(dialog->remember());
    }
    dialog->response(c.response);
    ASSERT_TRUE(tk::runUntil([&] { return shown.isReady(); }));
    EXPECT_EQ(prefs.store->getString("action_at_close"), c.stored) << c.response << c.tick;
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back(), c.windowStep);
  }
}

}  // namespace
}  // namespace app::features::window
