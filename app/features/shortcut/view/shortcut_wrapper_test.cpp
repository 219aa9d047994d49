// Runs on a display (Xvfb): the wrapper inside a real window.
#include "app/features/shortcut/view/shortcut_wrapper.h"

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include "app/features/window/testing/desktop_fakes.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/testing/display.h"

namespace app::features::shortcut {
namespace {

class Links final : public ProfileLinkTarget {
 public:
  bool isMounted() const override { return true; }
  void pushAddProfile(const std::string& url) override { pushed.push_back(url); }
  std::vector<std::string> pushed;
};

TEST(ShortcutWrapper, KeysReachTheirActionsButTextFieldsKeepTheirPaste) {
  if (!tk::testing::openTestDisplay()) GTEST_SKIP() << "needs a display (run under Xvfb)";
  Gtk::Main::init_gtkmm_internals();
  window::testing::Journal journal;
  window::testing::FakeWindowManager manager{journal};
  window::WindowNotifier notifier{{&manager}};
  Links links;
  ShortcutActions actions(notifier, &links,
                          [](auto done) { done(std::string("https://example.com/sub")); });

  Gtk::Window window;
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL);
  Gtk::Entry entry;
  Gtk::Button button("button");
  box.pack_start(entry);
  box.pack_start(button);
  auto* wrapper = Gtk::make_managed<ShortcutWrapper>(std::move(actions), box);
  window.add(*wrapper);
  window.show_all();

  const auto ctrl = GDK_CONTROL_MASK;
  entry.grab_focus();
  EXPECT_FALSE(wrapper->handleKey(GDK_KEY_v, ctrl)) << "the text field pastes by itself";
  button.grab_focus();
  EXPECT_TRUE(wrapper->handleKey(GDK_KEY_v, ctrl));
  tk::drainMainLoop();
  EXPECT_EQ(links.pushed, std::vector<std::string>{"https://example.com/sub"});
  EXPECT_FALSE(wrapper->handleKey(GDK_KEY_q, static_cast<GdkModifierType>(ctrl | GDK_SHIFT_MASK)));
  EXPECT_TRUE(journal.empty());
  EXPECT_TRUE(wrapper->handleKey(GDK_KEY_q, ctrl));
  ASSERT_TRUE(tk::runUntil([&] { return manager.destroyed; }));
}

}  // namespace
}  // namespace app::features::shortcut
