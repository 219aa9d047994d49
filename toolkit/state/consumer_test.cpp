#include "toolkit/state/consumer.h"

#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include "toolkit/async/main_loop.h"
#include "toolkit/state/notifier.h"
#include "toolkit/state/provider.h"
#include "toolkit/testing/display.h"

namespace tk::state {
namespace {

class Name : public Notifier<std::string> {
 public:
  std::string build() override {
    ref().onDispose([this] { ++disposals; });
    return "a";
  }
  int disposals = 0;
};

class ConsumerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tk::testing::openTestDisplay()) << "needs a display (run under xvfb-run)";
    Gtk::Main::init_gtkmm_internals();
  }
};

TEST_F(ConsumerTest, RebuildsOnChangeAndDropsSubscriptionsWhenDestroyed) {
  NotifierProvider<Name> name;
  int disposed = 0;
  Provider<int> length{[&](Ref& ref) {
                         ref.onDispose([&] { ++disposed; });
                         return static_cast<int>(ref.watch(name).size());
                       },
                       {.autoDispose = true}};
  Container c;
  auto* window = new Gtk::Window;
  auto* consumer = Gtk::manage(new Consumer(c, [&](Consumer::Watcher& w) {
    return new Gtk::Label(w.watch(name) + ":" + std::to_string(w.watch(length)));
  }));
  window->add(*consumer);
  auto labelText = [&] { return static_cast<Gtk::Label*>(consumer->get_child())->get_text(); };
  EXPECT_EQ(labelText(), "a:1");

  c.notifier(name).setState("bb");
  c.notifier(name).setState("ccc");
  EXPECT_EQ(consumer->builds(), 1u);  // rebuilt from the main loop, once for both changes
  drainMainLoop();
  EXPECT_EQ(consumer->builds(), 2u);
  EXPECT_EQ(labelText(), "ccc:3");
  EXPECT_TRUE(c.exists(length));  // watched again by the new build

  delete window;  // destroys the consumer with it
  drainMainLoop();
  EXPECT_FALSE(c.exists(length));
  EXPECT_EQ(disposed, 3);  // two rebuilds for the two changes, then the disposal
  c.notifier(name).setState("dddd");
  drainMainLoop();  // no rebuild of a destroyed widget
}

}  // namespace
}  // namespace tk::state
