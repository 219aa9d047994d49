// Runs on a real display (Xvfb) against a real GtkWindow.
#include "toolkit/plugins/window_manager/gtk_window_manager.h"

#include <gtest/gtest.h>

#include "toolkit/testing/display.h"

namespace tk::plugins {
namespace {

void runPending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

struct RecordingListener : WindowListener {
  int closes = 0;
  void onWindowClose() override { ++closes; }
};

class GtkWindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tk::testing::openTestDisplay()) << "these tests need a display (run under Xvfb)";
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    manager_ = std::make_unique<GtkWindowManager>([this] { return window_; });
  }
  void TearDown() override {
    manager_.reset();
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  }

  GtkWindow* window_ = nullptr;
  std::unique_ptr<GtkWindowManager> manager_;
};

TEST_F(GtkWindowManagerTest, ShowsAndHides) {
  ASSERT_TRUE(manager_->initialize());
  EXPECT_FALSE(manager_->isVisible());
  ASSERT_TRUE(manager_->show());
  EXPECT_TRUE(manager_->isVisible());
  ASSERT_TRUE(manager_->hide());
  EXPECT_FALSE(manager_->isVisible());
  ASSERT_TRUE(manager_->focus());
  EXPECT_TRUE(manager_->isVisible());
}

TEST_F(GtkWindowManagerTest, CloseIsAskedOnlyWhilePrevented) {
  RecordingListener listener;
  manager_->addListener(&listener);
  ASSERT_TRUE(manager_->show());
  ASSERT_TRUE(manager_->setPreventClose(true));
  gtk_window_close(window_);
  runPending();
  EXPECT_EQ(listener.closes, 1);
  ASSERT_NE(window_, nullptr);
  EXPECT_TRUE(manager_->isVisible());

  // A removed listener hears nothing.
  manager_->removeListener(&listener);
  gtk_window_close(window_);
  runPending();
  EXPECT_EQ(listener.closes, 1);

  manager_->addListener(&listener);
  ASSERT_TRUE(manager_->setPreventClose(false));
  gtk_window_close(window_);
  runPending();
  EXPECT_EQ(listener.closes, 1);
  EXPECT_EQ(window_, nullptr);
}

TEST_F(GtkWindowManagerTest, EveryOperationFailsOnceTheWindowIsGone) {
  ASSERT_TRUE(manager_->destroy());
  runPending();
  EXPECT_EQ(window_, nullptr);
  EXPECT_FALSE(manager_->initialize());
  EXPECT_FALSE(manager_->show());
  EXPECT_FALSE(manager_->hide());
  EXPECT_FALSE(manager_->setSize({868, 608}));
  EXPECT_FALSE(manager_->destroy());
  EXPECT_FALSE(manager_->size());
  EXPECT_FALSE(manager_->isVisible());
}

TEST_F(GtkWindowManagerTest, WithoutAWindowNothingWorks) {
  GtkWindowManager lonely([] { return static_cast<GtkWindow*>(nullptr); });
  EXPECT_EQ(lonely.initialize().error(), "no window");
  EXPECT_FALSE(lonely.focus());
}

TEST_F(GtkWindowManagerTest, TitleGoesToTheHeaderBarWhenThereIsOne) {
  ASSERT_TRUE(manager_->setTitle("Plain"));
  EXPECT_EQ(manager_->title(), "Plain");
  EXPECT_STREQ(gtk_window_get_title(window_), "Plain");

  GtkWidget* bar = gtk_header_bar_new();
  gtk_window_set_titlebar(window_, bar);
  ASSERT_TRUE(manager_->setTitle("With bar"));
  EXPECT_STREQ(gtk_header_bar_get_title(GTK_HEADER_BAR(bar)), "With bar");
  EXPECT_EQ(manager_->title(), "With bar");
}

TEST_F(GtkWindowManagerTest, SizeNeverGoesBelowTheMinimum) {
  ASSERT_TRUE(manager_->setSize({868, 608}));
  EXPECT_EQ(manager_->size(), (Size{868, 608}));
  ASSERT_TRUE(manager_->setMinimumSize({368, 568}));
  ASSERT_TRUE(manager_->show());
  ASSERT_TRUE(manager_->setSize({100, 100}));
  for (int i = 0; i < 50; ++i) runPending();
  auto size = manager_->size();
  ASSERT_TRUE(size);
  EXPECT_GE(size->width, 368);
  EXPECT_GE(size->height, 568);
  EXPECT_FALSE(manager_->setSize({0, 10}));
}

}  // namespace
}  // namespace tk::plugins
