#include "app/features/log/model/logs_overview_model.h"

#include <gtest/gtest.h>

#include "app/core/theme/color.h"

namespace app::features::log {
namespace {

TEST(LogsOverviewModel, TheLevelChoiceNamesItsLevels) {
  struct Case {
    const char* id;
    std::optional<LogLevel> level;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"trace", LogLevel::trace},
      {"debug", LogLevel::debug},
      {"info", LogLevel::info},
      {"warn", LogLevel::warn},
      // Levels above warn are no entry of the choice; an unknown id chooses all levels.
      {"error", std::nullopt},
      {"Trace", std::nullopt},
      {"verbose", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(levelOfChoice(c.id), c.level) << c.id;
  for (LogLevel level : kLogLevelChoices) EXPECT_EQ(levelOfChoice(levelName(level)), level);
}

TEST(LogsOverviewModel, ThePauseButtonOffersTheOtherState) {
  const core::localization::Translations t;
  EXPECT_EQ(pauseButtonLook(false, t),
            (PauseButtonLook{"media-playback-pause-symbolic", t.logs().pauseTooltip()}));
  EXPECT_EQ(pauseButtonLook(true, t),
            (PauseButtonLook{"media-playback-start-symbolic", t.logs().resumeTooltip()}));
}

TEST(LogsOverviewModel, EachLevelTakesItsSemanticColour) {
  core::theme::AppSemanticColors colors;
  colors.successColor = 0xff00ff00;
  colors.warningColor = 0xffffaa00;
  colors.dangerColor = 0xffff0000;
  colors.infoColor = 0xff0000ff;
  colors.neutralColor = 0xff888888;
  const std::pair<LogLevel, core::theme::Argb> cases[] = {
      {LogLevel::trace, colors.infoColor},   {LogLevel::debug, colors.neutralColor},
      {LogLevel::info, colors.successColor}, {LogLevel::warn, colors.warningColor},
      {LogLevel::error, colors.dangerColor}, {LogLevel::fatal, colors.dangerColor},
      {LogLevel::panic, colors.dangerColor},
  };
  for (const auto& [level, colour] : cases) {
    EXPECT_EQ(levelColor(level, colors), core::theme::cssColor(colour)) << levelName(level);
  }
}

}  // namespace
}  // namespace app::features::log
