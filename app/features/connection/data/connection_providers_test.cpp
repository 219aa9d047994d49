#include "app/features/connection/data/connection_providers.h"

#include <gtest/gtest.h>

#include "app/features/connection/testing/fake_connection_core.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"
#include "base/testing/temp_dir.h"

namespace app::features::connection {
namespace {

// The options notifier reads through the container whether the connection is up and what the
// repository applied last.
TEST(ConnectionProviders, TheAppliedOptionsSourceFollowsTheRepository) {
  base::testing::TempDir dir;
  tk::VirtualClock clock;
  auto core = std::make_shared<testing::FakeConnectionCore>();
  singbox::SingboxConfigOption options;
  options.region = "cn";
  tk::state::Container c(
      {core::app_info::appDirectoriesProvider.overrideWithValue(
           {dir.path(), dir.path() / "tmp", dir.path() / "work"}),
       singbox::singboxServiceProvider.overrideWithValue(core),
       config_option::configOptionRepositoryProvider.overrideWithValue(
           std::make_shared<const config_option::ConfigOptionRepository>([&] { return options; })),
       appliedOptionsFromConnection()},
      clock);

  auto source = c.read(config_option::appliedOptionsSourceProvider);
  ASSERT_NE(source, nullptr);
  EXPECT_FALSE(source->connected());
  EXPECT_EQ(source->lastAppliedOption(), std::nullopt);

  auto repo = c.read(connectionRepositoryProvider);
  auto applied = repo->applyConfigOption(options);
  ASSERT_TRUE(tk::runUntil([&] { return applied.isReady(); }));
  core->status.add(singbox::SingboxStatus::started());
  tk::drainMainLoop();
  EXPECT_TRUE(source->connected());
  EXPECT_EQ(source->lastAppliedOption(), options);
  core->status.add(singbox::SingboxStatus::stopped());
  tk::drainMainLoop();
  EXPECT_FALSE(source->connected());
}

}  // namespace
}  // namespace app::features::connection
