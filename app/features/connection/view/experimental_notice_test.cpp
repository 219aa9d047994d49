// The experimental-feature notice on the test display (Xvfb): it opens as wide as its text column
// and margins, whatever the length of its text, and cancelling it answers false.
#include <gtest/gtest.h>
#include <gtkmm/dialog.h>
#include <gtkmm/window.h>

#include "app/core/preferences/shared_preferences.h"
#include "app/core/testing/gtk_test.h"
#include "app/core/testing/test_support.h"
#include "app/features/connection/view/connection_wrapper.h"
#include "toolkit/prefs/secret_store.h"

namespace app::features::connection {
namespace {

Gtk::Dialog* openExperimentalNotice() {
  for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
    if (w->get_name() == "experimental_feature_notice" && w->get_visible()) {
      return dynamic_cast<Gtk::Dialog*>(w);
    }
  }
  return nullptr;
}

TEST(ExperimentalNotice, OpensAsWideAsItsTextColumn) {
  ASSERT_TRUE(::app::core::testing::openLightTestDisplay());
  core::testing::TempDataHome home;
  tk::prefs::MemorySecretStore secrets;
  auto store = core::preferences::loadSharedPreferences(home.path(), secrets);
  core::localization::Translations t;
  Gtk::Window window;
  window.set_default_size(1280, 720);
  window.show();
  auto answer = showExperimentalFeatureNotice(window, *store, t, {});
  Gtk::Dialog* dialog = openExperimentalNotice();
  ASSERT_NE(dialog, nullptr);
  ::app::core::testing::settleWindow(*dialog);
  // The text column and the content area's 16 px margins, plus the dialog's own frame.
  const int width = dialog->get_allocated_width();
  EXPECT_GE(width, kExperimentalNoticeWidth);
  EXPECT_LE(width, kExperimentalNoticeWidth + 2 * 16 + 40)
      << "the notice opened " << width << " px wide";
  ::app::core::testing::writeScreenshot(*dialog, "home", "experimental-notice");
  dialog->response(Gtk::RESPONSE_CANCEL);
  ::app::core::testing::settleWindow(window);
  ASSERT_TRUE(answer.isReady());
  EXPECT_EQ(answer.value(), std::optional<bool>(false));
}

}  // namespace
}  // namespace app::features::connection
