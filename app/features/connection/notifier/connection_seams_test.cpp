#include "app/features/connection/notifier/connection_seams.h"

#include <gtest/gtest.h>

#include "app/features/connection/testing/connection_test_rig.h"
#include "app/features/window/testing/desktop_fakes.h"
#include "app/features/window/notifier/window_notifier.h"

namespace app::features::connection {
namespace {

using Tray = system_tray::TrayConnectionStatus;

TEST(ConnectionSeams, NothingReachesTheCoreBeforeAttachThenTheTrayFollowsTheState) {
  testing::ConnectionTestRig rig;
  rig.setActive(profile::LocalProfileEntity{"A", true, "A"});
  rig.repo->status.add(ConnectionStatus::disconnected());
  ConnectionSeams seams(*rig.container);
  int changes = 0;
  seams.addListener([&] { ++changes; });
  EXPECT_EQ(seams.status(), std::nullopt);
  seams.toggleConnection();
  seams.abortConnection();
  seams.restoreSystemProxy();
  tk::drainMainLoop();
  EXPECT_TRUE(rig.repo->calls.empty()) << "the notifier is not even built";

  seams.attach();
  tk::drainMainLoop();
  EXPECT_EQ(seams.status(), (Tray{Tray::Kind::disconnected, false}));
  seams.toggleConnection();
  tk::drainMainLoop();
  EXPECT_EQ(rig.repo->calls.back(), "connect A");
  rig.repo->status.add(ConnectionStatus::connected());
  tk::drainMainLoop();
  EXPECT_EQ(seams.status(), (Tray{Tray::Kind::connected, false}));
  EXPECT_GE(changes, 1);

  const auto failed = ConnectionState::data(
      ConnectionResult<ConnectionStatus>(std::unexpected(connection_failure::missingPrivilege())));
  EXPECT_EQ(trayStatusOf(failed), (Tray{Tray::Kind::disconnected, true}));
  EXPECT_EQ(trayStatusOf(ConnectionState::data(
                ConnectionStatus::disconnected(connection_failure::invalidConfig()))),
            (Tray{Tray::Kind::disconnected, true}));
  EXPECT_EQ(trayStatusOf(ConnectionState::loading()), std::nullopt);
}

// Quitting through the seams: a stop the engine refuses reaches the window's quit as the
// connection's failure, in its log lines for the abort and for the stop, and the window still goes.
TEST(ConnectionSeams, QuittingLogsTheConnectionsFailedStopAndStillEnds) {
  using namespace std::chrono_literals;
  testing::ConnectionTestRig rig;
  auto logs = core::testing::recordLogs();
  rig.setActive(profile::LocalProfileEntity{"A", true, "A"});
  rig.repo->status.add(ConnectionStatus::disconnected());
  ConnectionSeams seams(*rig.container);
  seams.attach();
  tk::drainMainLoop();
  seams.toggleConnection();
  tk::drainMainLoop();
  rig.repo->status.add(ConnectionStatus::connected());
  tk::drainMainLoop();
  rig.clock.advance(2s);  // past the abort's throttle
  rig.repo->failures["disconnect"] =
      connection_failure::unexpected(std::string("the engine would not stop"));

  window::testing::Journal journal;
  window::testing::FakeWindowManager windowManager{journal};
  window::WindowNotifier window(
      {.window = &windowManager, .connection = &seams, .clock = &rig.clock});
  auto quit = window.quit();
  ASSERT_TRUE(tk::runUntil([&] { return quit.isReady(); }));
  EXPECT_FALSE(quit.hasError());
  EXPECT_EQ(journal, window::testing::Journal{"window.destroy"});
  for (const char* line :
       {"error aborting connection on quit", "error restoring system proxy on quit"}) {
    bool found = false;
    for (const auto& r : logs->records) {
      found |= r.loggerName == "WindowNotifier" && r.message == line &&
               r.errorText.value_or("").find("the engine would not stop") != std::string::npos;
    }
    EXPECT_TRUE(found) << line;
  }
  EXPECT_EQ(std::count(rig.repo->calls.begin(), rig.repo->calls.end(), "disconnect"), 2);
}

}  // namespace
}  // namespace app::features::connection
