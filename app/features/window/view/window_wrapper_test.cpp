// Runs on a display (Xvfb): the wrapper over a real window and the GTK window manager.
#include "app/features/window/view/window_wrapper.h"

#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include "app/features/window/testing/desktop_fakes.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/plugins/window_manager/gtk_window_manager.h"
#include "toolkit/testing/display.h"

namespace app::features::window {
namespace {

class NoDialog final : public ClosingDialogPresenter {
 public:
  tk::Future<void> show() override {
    ++shown;
    return tk::makeReadyFuture();
  }
  int shown = 0;
};

TEST(WindowWrapper, AfterItsFirstFrameTheCloseButtonRunsTheCloseAction) {
  if (!tk::testing::openTestDisplay()) GTEST_SKIP() << "needs a display (run under Xvfb)";
  Gtk::Main::init_gtkmm_internals();
  testing::TempPreferences prefs;
  core::preferences::GeneralPreferences general(*prefs.store);
  ASSERT_TRUE(general.actionAtClose.update(core::preferences::ActionsAtClosing::hide));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window);
  auto manager =
      std::make_shared<tk::plugins::GtkWindowManager>([window] { return GTK_WINDOW(window); });
  WindowNotifier notifier({manager.get()});
  NoDialog dialog;
  bool shellMounted = true;
  auto* label = Gtk::make_managed<Gtk::Label>("content");
  auto* wrapper = Gtk::make_managed<WindowWrapper>(
      manager,
      std::make_unique<CloseRequestHandler>(notifier, general.actionAtClose, dialog,
                                            [&] { return shellMounted; }),
      *label);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(wrapper->gobj()));
  EXPECT_FALSE(manager->isPreventClose());
  gtk_widget_show_all(window);
  ASSERT_TRUE(tk::runUntil([&] { return manager->isPreventClose(); }));

  auto requestClose = [&] {
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    gtk_main_do_event(event);
    gdk_event_free(event);
    tk::drainMainLoop();
  };
  // "hide": the window goes away but lives on.
  requestClose();
  EXPECT_FALSE(gtk_widget_get_visible(window));
  EXPECT_FALSE(manager->isVisible());

  // The shell gone: a close request quits, which destroys the window (and the wrapper in it).
  ASSERT_TRUE(manager->show());
  tk::drainMainLoop();
  shellMounted = false;
  requestClose();
  ASSERT_TRUE(tk::runUntil([&] { return !manager->initialize(); }));
  EXPECT_EQ(dialog.shown, 0);
  g_object_unref(window);
}

}  // namespace
}  // namespace app::features::window
