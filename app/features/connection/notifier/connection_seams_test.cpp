#include "app/features/connection/notifier/connection_seams.h"

#include <gtest/gtest.h>

#include "app/features/connection/testing/connection_test_rig.h"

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

}  // namespace
}  // namespace app::features::connection
