#include "app/features/config_option/model/quick_settings_model.h"

#include <gtest/gtest.h>

namespace app::features::config_option {
namespace {

using singbox::ServiceMode;

TEST(QuickSettingsModel, OneRowPerModeAndTheOptionsRowOnlyWhenItCanOpen) {
  core::localization::Translations t;
  const std::vector<ServiceModeRowModel> modes = {
      {ServiceMode::proxy, "service-mode-proxy", "Smart mode",
       "Smart proxy for mainstream apps and websites"},
      {ServiceMode::systemProxy, "service-mode-systemProxy", "Computer-wide mode",
       "Global proxy for all apps and websites on this computer"},
      {ServiceMode::tun, "service-mode-tun", "Tun Tunnel",
       "Proxy all apps and websites via tunnel mode"},
      {ServiceMode::tunService, "service-mode-tunService", "Tun Service",
       "Proxy all apps and websites via service mode"},
  };
  EXPECT_EQ(quickSettingsModel(true, t), (QuickSettingsModel{modes, true, "All Config Options"}));
  EXPECT_EQ(quickSettingsModel(false, t), (QuickSettingsModel{modes, false, ""}));
}

TEST(QuickSettingsModel, TheStoredModeSelectsItsRow) {
  const std::pair<ServiceMode, std::size_t> cases[] = {{ServiceMode::proxy, 0},
                                                       {ServiceMode::systemProxy, 1},
                                                       {ServiceMode::tun, 2},
                                                       {ServiceMode::tunService, 3}};
  for (const auto& [mode, row] : cases) EXPECT_EQ(serviceModeRow(mode), row) << row;
}

TEST(QuickSettingsModel, OnlyAUserTurningARowOnChoosesItsMode) {
  struct Case {
    bool showingStored;
    bool active;
    ModeToggleAction action;
  };
  const Case cases[] = {
      {false, true, ModeToggleAction::chooseAndClose},
      {false, false, ModeToggleAction::none},
      {true, true, ModeToggleAction::none},
      {true, false, ModeToggleAction::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modeToggleAction(c.showingStored, c.active), c.action) << c.showingStored << c.active;
  }
}

}  // namespace
}  // namespace app::features::config_option
