/*
 * Runs the tray's service-mode setting and the region settings against a real container, with
 * preferences in a temporary home and a virtual clock. Each test writes through the setting, then
 * checks the options and the store behind it as well as the number of listener calls.
 */
#include "app/features/system_tray/data/config_service_mode_setting.h"

#include <gtest/gtest.h>

#include "app/core/app_info/build_settings.h"
#include "app/core/preferences/shared_preferences.h"
#include "app/core/testing/test_support.h"
#include "app/features/config_option/data/config_option_repository.h"
#include "app/features/config_option/data/config_region_settings.h"
#include "toolkit/async/virtual_clock.h"

namespace app::features {
namespace {

using config_option::ConfigOptions;

// Member order matters: the store is loaded from home and secrets, and the container uses the
// store and the clock, so it is declared last and destroyed first.
struct Rig {
  core::testing::TempDataHome home;
  tk::prefs::MemorySecretStore secrets;
  std::unique_ptr<core::preferences::Store> store =
      core::preferences::loadSharedPreferences(home.path(), secrets);
  tk::VirtualClock clock;
  tk::state::Container c{
      {core::preferences::sharedPreferencesProvider.overrideWithValue(store.get())}, clock};
};

TEST(ConfigServiceModeSetting, TrayReadsAndWritesTheServiceModeOption) {
  Rig r;
  system_tray::ConfigServiceModeSetting setting(r.c);
  EXPECT_EQ(setting.current(), "systemProxy");
  int told = 0;
  const int id = setting.addListener([&] { ++told; });
  setting.update("tun");
  EXPECT_EQ(setting.current(), "tun");
  // The stored name differs from the one the tray uses: "tun" is saved as "vpn".
  EXPECT_EQ(r.store->getString("service-mode"), "vpn");
  EXPECT_TRUE(r.c.read(ConfigOptions::singboxConfigOptions).enableTun);
  setting.update("warp-drive");
  EXPECT_EQ(setting.current(), "tun");
  setting.removeListener(id);
  setting.update("proxy");
  // Only the switch to "tun" counts: "warp-drive" changed nothing, and "proxy" came after the
  // listener was removed.
  EXPECT_EQ(told, 1);
}

TEST(ConfigRegionSettings, ResettingTheDirectDnsAddressTakesTheNewRegionsDefault) {
  Rig r;
  config_option::ConfigRegionSettings settings(r.c);
  int told = 0;
  settings.addListener([&] { ++told; });
  r.c.notifier(ConfigOptions::directDnsAddress).update("udp://192.0.2.53");
  ASSERT_TRUE(settings.updateRegion(utils::Region::tr).has_value());
  ASSERT_TRUE(settings.resetDirectDnsAddress().has_value());
  EXPECT_EQ(settings.region(), utils::Region::tr);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(r.c.read(ConfigOptions::directDnsAddress), core::app_info::build::kDnsAnycastResolver);
  // A reset leaves no stored value behind, so the address read above is the default.
  EXPECT_FALSE(r.store->contains("direct-dns-address"));
}

}  // namespace
}  // namespace app::features
