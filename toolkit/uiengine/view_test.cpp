// Runs on a real display (Xvfb): loads the test app libraries through a view inside a window.
#include "toolkit/uiengine/view.h"

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing/test_paths.h"
#include "toolkit/testing/display.h"
#include "base/testing/temp_dir.h"

namespace tk::uiengine {
namespace {

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tk::testing::openTestDisplay()) << "these tests need a display (run under Xvfb)";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  }
  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  // Builds the view the way the runner does: window shown, view added, plug-ins registered,
  // window hidden again.
  View* buildView(const std::string& library, std::vector<std::string> arguments,
                  const std::vector<std::string>& pluginNames) {
    auto project = std::make_shared<Project>("/nonexistent-assets", library);
    project->setEntryArguments(std::move(arguments));
    gtk_widget_show(window_);
    View* view = View::create(project);
    gtk_widget_show(view->widget());
    gtk_container_add(GTK_CONTAINER(window_), view->widget());
    for (const auto& name : pluginNames) view->plugins().registrarForPlugin(name);
    gtk_widget_hide(window_);
    return view;
  }

  void runUntilStarted(View* view) {
    for (int i = 0; i < 10000 && view->state() == View::State::kStarting; ++i) {
      g_main_context_iteration(nullptr, TRUE);
    }
    ASSERT_NE(view->state(), View::State::kStarting);
  }

  static std::string shownText(View* view) {
    auto* label = dynamic_cast<Gtk::Label*>(view->get_child());
    return label ? std::string(label->get_text()) : std::string();
  }

  GtkWidget* window_ = nullptr;
};

TEST_F(ViewTest, EntryPointRunsAfterActivationWithArgumentsAndPlugins) {
  const std::vector<std::string> plugins = {"accent", "time_zone", "crash", "window"};
  View* view = buildView(::base::testing::built(VEX_TEST_APP), {"--flag", "two words"}, plugins);
  // Nothing runs before the main loop turns.
  EXPECT_EQ(view->state(), View::State::kStarting);
  runUntilStarted(view);
  ASSERT_EQ(view->state(), View::State::kRunning) << view->failure();

  auto seen = nlohmann::json::parse(shownText(view));
  EXPECT_EQ(seen["arguments"], nlohmann::json({"--flag", "two words"}));
  EXPECT_EQ(seen["plugins"], nlohmann::json(plugins));
  EXPECT_TRUE(seen["in_window"]);
  EXPECT_FALSE(seen["window_visible"]);
  EXPECT_FALSE(gtk_widget_get_visible(window_));
}

// The keyboard reaches the controls of the app's content: Tab from the view, which has the focus
// at start as the runner gives it, goes to the first of them and on to the next, never back
// onto the view (which would keep it there).
TEST_F(ViewTest, TabGoesFromTheViewIntoTheContent) {
  View* view = buildView(::base::testing::built(VEX_TEST_APP), {}, {});
  runUntilStarted(view);
  Gtk::Box content(Gtk::ORIENTATION_VERTICAL);
  Gtk::Button first("first"), second("second");
  content.pack_start(first);
  content.pack_start(second);
  view->setContent(content);
  content.show_all();
  gtk_widget_show(window_);
  for (int i = 0; i < 100 && gtk_events_pending(); ++i) gtk_main_iteration_do(false);
  gtk_widget_grab_focus(view->widget());
  ASSERT_EQ(gtk_window_get_focus(GTK_WINDOW(window_)), view->widget());
  // What the window's Tab binding does: move the focus forward.
  g_signal_emit_by_name(window_, "move-focus", GTK_DIR_TAB_FORWARD);
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window_)), GTK_WIDGET(first.gobj()));
  g_signal_emit_by_name(window_, "move-focus", GTK_DIR_TAB_FORWARD);
  EXPECT_NE(gtk_window_get_focus(GTK_WINDOW(window_)), view->widget());
  view->remove();
}

TEST_F(ViewTest, NoArgumentsGiveAnEmptyList) {
  View* view = buildView(::base::testing::built(VEX_TEST_APP), {}, {});
  runUntilStarted(view);
  ASSERT_EQ(view->state(), View::State::kRunning) << view->failure();
  EXPECT_EQ(nlohmann::json::parse(shownText(view))["arguments"], nlohmann::json::array());
}

TEST_F(ViewTest, UnloadableAppIsReportedAndTheWindowShown) {
  struct Case {
    std::string library;
    std::string mentions;
  };
  const Case cases[] = {
      {"/nonexistent-dir/app_ui.so", "/nonexistent-dir/app_ui.so"},
      {::base::testing::built(VEX_TEST_APP_WITHOUT_ENTRY), "vexlane_app_main"},
      {"relative/app_ui.so", "not absolute"},
  };
  for (const auto& c : cases) {
    View* view = buildView(c.library, {"x"}, {"window"});
    runUntilStarted(view);
    EXPECT_EQ(view->state(), View::State::kFailed) << c.library;
    EXPECT_NE(view->failure().find(c.mentions), std::string::npos) << view->failure();
    EXPECT_NE(shownText(view).find(view->failure()), std::string::npos);
    EXPECT_TRUE(gtk_widget_get_visible(window_)) << c.library;
    gtk_container_remove(GTK_CONTAINER(window_), view->widget());
  }
}

TEST_F(ViewTest, DestroyedBeforeTheLoopTurnsStartsNothing) {
  // The test app writes one line to this file each time its entry point runs.
  base::testing::TempDir dir("tk-view");
  const std::string record = (dir / "record.jsonl").string();
  ::setenv("VEX_TEST_APP_RECORD", record.c_str(), 1);
  buildView(::base::testing::built(VEX_TEST_APP), {"dropped"}, {});
  gtk_widget_destroy(window_);
  // The pending start was dropped with the view: turning the loop must not run it.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  // A second view in a new window does start, and is the only one the record shows.
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  View* second = buildView(::base::testing::built(VEX_TEST_APP), {"started"}, {});
  runUntilStarted(second);
  ::unsetenv("VEX_TEST_APP_RECORD");
  ASSERT_EQ(second->state(), View::State::kRunning) << second->failure();
  std::ifstream in(record);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 1u) << "only the second view's app ran";
  EXPECT_EQ(lines[0]["arguments"], nlohmann::json({"started"}));
}

}  // namespace
}  // namespace tk::uiengine
