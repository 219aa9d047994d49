/*
 * Checks the window service's calls, their order and how it treats failures. The fakes write into
 * one shared journal, so calls to the window, tray, account and connection compare as a single
 * list. A test picks what fails, runs an operation to its end, then looks at its future, the
 * journal and, for quitting, the log. Failures of showing, hiding or building end in the future,
 * while those of quitting end as warnings. A virtual clock lets the time limit pass without real
 * waiting.
 */
#include "app/features/window/notifier/window_notifier.h"

#include <gtest/gtest.h>

#include "app/features/window/testing/desktop_fakes.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace app::features::window {
namespace {

using namespace std::chrono_literals;
using testing::FakeAccount;
using testing::FakeConnection;
using testing::FakeExit;
using testing::FakeTray;
using testing::FakeWindowManager;
using testing::Journal;

struct WindowRig {
  Journal journal;
  FakeWindowManager window{journal};
  FakeTray tray{journal};
  FakeAccount account{journal};
  FakeConnection connection{journal};
  FakeExit exit{journal};
  tk::VirtualClock clock;
  std::shared_ptr<core::testing::RecordingPrinter> logs = core::testing::recordLogs();
  // The ports are filled by position, so this order has to match the fields of
  // WindowNotifierPorts.
  WindowNotifier notifier{{&window, &tray, &account, &connection, &exit, &clock}};

  // Compares the message in full but looks for `errorHas` anywhere in the error's text. An empty
  // `errorHas` matches a record with or without an error.
  bool logged(core::logger::LogLevel level, const std::string& message,
              const std::string& errorHas = "") const {
    for (auto& r : logs->records) {
      if (r.loggerName == "WindowNotifier" && r.level == level && r.message == message &&
          r.errorText.value_or("").find(errorHas) != std::string::npos)
        return true;
    }
    return false;
  }
  // Waits without looking at the error, because some cases expect one.
  void finish(const tk::Future<void>& f) {
    ASSERT_TRUE(tk::runUntil([&] { return f.isReady(); }));
  }
};

TEST(WindowNotifier, BuildSetsTheMinimumThenTheSizeAndNeverShows) {
  WindowRig rig;
  auto f = rig.notifier.build();
  rig.finish(f);
  EXPECT_FALSE(f.hasError());
  EXPECT_EQ(rig.journal, (Journal{"initialize", "setMinimumSize 368x568", "setSize 868x608"}));
  EXPECT_FALSE(rig.window.visible);
  // The window can never be smaller than the minimum, whatever size is asked for later.
  ASSERT_TRUE(rig.window.setSize({100, 100}));
  // The fake raises both sides to the minimum set by `build`: 100 becomes 368 in width and 568 in
  // height.
  EXPECT_EQ(rig.window.size(), (tk::plugins::Size{368, 568}));
}

TEST(WindowNotifier, OperationsAndTheirFailures) {
  struct Case {
    const char* name;
    std::function<tk::Future<void>(WindowNotifier&)> run;
    // Names the window call that fails; an empty name lets them succeed. A failing call is still
    // written to the journal, so "open, show fails" expects "show" and no "focus" after it.
    std::string failing;
    Journal expected;
    bool fails;
  };
  const Case cases[] = {
      {"open with focus", [](WindowNotifier& n) { return n.open(); }, "", {"show", "focus"}, false},
      {"open without focus", [](WindowNotifier& n) { return n.open(false); }, "", {"show"}, false},
      {"open, show fails", [](WindowNotifier& n) { return n.open(); }, "show", {"show"}, true},
      {"close", [](WindowNotifier& n) { return n.close(); }, "", {"hide"}, false},
      {"close fails", [](WindowNotifier& n) { return n.close(); }, "hide", {"hide"}, true},
      {"build, initialise fails",
       [](WindowNotifier& n) { return n.build(); },
       "initialize",
       {"initialize"},
       true},
  };
  for (const auto& c : cases) {
    WindowRig rig;
    rig.window.failing = c.failing;
    auto f = c.run(rig.notifier);
    rig.finish(f);
    EXPECT_EQ(f.hasError(), c.fails) << c.name;
    EXPECT_EQ(rig.journal, c.expected) << c.name;
  }
}

TEST(WindowNotifier, QuitRunsItsStepsInOrderAndAlwaysEnds) {
  using Abort = FakeConnection::Abort;
  // A failure before the window's own step must not shorten this list; failing to destroy the
  // window adds "exit" at its end.
  const Journal full = {"account.handleAppClose", "connection.abort",
                        "connection.restoreSystemProxy", "tray.destroy", "window.destroy"};
  struct Case {
    const char* name;
    bool accountFails;
    Abort abort;
    bool trayFails;
    std::string windowFails;
    bool restoreFails;
    Journal expected;
    // For the tray and the window the cause is part of this text. For the account and connection
    // steps it is a separate error, which `errorHas` checks.
    std::string warning;  // the warning quitting logs, if any
    std::string errorHas;
  };
  const Case cases[] = {
      {"everything works", false, Abort::works, false, "", false, full, "", ""},
      {"account clean-up fails", true, Abort::works, false, "", false, full,
       "error during client cache cleanup on quit", "QuitPortFailure(logout broke)"},
      {"abort fails", false, Abort::fails, false, "", false, full,
       "error aborting connection on quit", "QuitPortFailure(abort broke)"},
      {"abort is throttled", false, Abort::throttled, false, "", false, full, "", ""},
      {"abort hangs", false, Abort::hangs, false, "", false, full,
       "error aborting connection on quit: timed out after 2000 ms", ""},
      {"engine stop fails", false, Abort::throttled, false, "", true, full,
       "error restoring system proxy on quit", "QuitPortFailure(stop broke)"},
      {"tray removal fails", false, Abort::works, true, "", false, full,
       "error removing tray icon on quit: the tray host is gone", ""},
      {"window cannot be destroyed",
       false,
       Abort::works,
       false,
       "window.destroy",
       false,
       {"account.handleAppClose", "connection.abort", "connection.restoreSystemProxy",
        "tray.destroy", "window.destroy", "exit"},
       "error destroying window on quit: window.destroy failed",
       ""},
  };
  for (const auto& c : cases) {
    WindowRig rig;
    rig.account.fail = c.accountFails;
    rig.connection.abort = c.abort;
    rig.tray.failDestroy = c.trayFails;
    rig.window.failing = c.windowFails;
    rig.connection.failRestore = c.restoreFails;
    auto f = rig.notifier.quit();
    if (c.abort == Abort::hangs) {
      // Two entries mean that the account step is done and the abort has begun. The loop is then
      // drained so that quitting has had its chance to go on too early.
      ASSERT_TRUE(tk::runUntil([&] { return rig.journal.size() >= 2; })) << c.name;
      tk::drainMainLoop();
      EXPECT_FALSE(f.isReady()) << c.name << ": quitting did not wait for the abort";
      // The limit is two seconds: at 1999 ms quitting still waits, and one more millisecond makes
      // 2000. The abort itself stays unfinished, and quitting goes on to the proxy settings.
      rig.clock.advance(1999ms);
      EXPECT_FALSE(f.isReady()) << c.name;
      rig.clock.advance(1ms);
    }
    rig.finish(f);
    // Failures of the steps are logged, so the future completes without an error even when the
    // window cannot be destroyed.
    EXPECT_FALSE(f.hasError()) << c.name;
    EXPECT_EQ(rig.journal, c.expected) << c.name;
    // Whatever became of the abort, the desktop's proxy settings are the user's again.
    EXPECT_FALSE(rig.connection.systemProxySet) << c.name;
    if (!c.warning.empty()) {
      EXPECT_TRUE(rig.logged(core::logger::LogLevel::warning, c.warning, c.errorHas)) << c.name;
    } else {
      // A case that names no warning must log none at all, which covers the throttled abort as
      // well.
      for (auto& r : rig.logs->records) {
        EXPECT_NE(r.level, core::logger::LogLevel::warning) << c.name << ": " << r.text();
      }
    }
  }
}

TEST(WindowNotifier, QuitWithoutTheOtherServicesStillRemovesTrayAndWindow) {
  Journal journal;
  FakeWindowManager window{journal};
  FakeTray tray{journal};
  // The ports left out are null, so quitting skips the account and connection steps. The window is
  // destroyed without a failure, so no exit is needed.
  WindowNotifier notifier({&window, &tray});
  auto f = notifier.quit();
  ASSERT_TRUE(tk::runUntil([&] { return f.isReady(); }));
  EXPECT_EQ(journal, (Journal{"tray.destroy", "window.destroy"}));
}

}  // namespace
}  // namespace app::features::window
