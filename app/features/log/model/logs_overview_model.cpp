#include "app/features/log/model/logs_overview_model.h"

#include "app/core/model/enum_table.h"
#include "app/core/theme/color.h"

namespace app::features::log {

std::string levelName(LogLevel level) {
  return std::string(core::model::EnumTable<LogLevel>::members[static_cast<int>(level)].name);
}

std::optional<LogLevel> levelOfChoice(const std::string& id) {
  for (LogLevel choice : kLogLevelChoices) {
    if (levelName(choice) == id) return choice;
  }
  return std::nullopt;
}

PauseButtonLook pauseButtonLook(bool paused, const core::localization::Translations& t) {
  if (paused) return {"media-playback-start-symbolic", t.logs().resumeTooltip()};
  return {"media-playback-pause-symbolic", t.logs().pauseTooltip()};
}

std::string levelColor(LogLevel level, const core::theme::AppSemanticColors& colors) {
  switch (level) {
    case LogLevel::trace:
      return core::theme::cssColor(colors.infoColor);
    case LogLevel::debug:
      return core::theme::cssColor(colors.neutralColor);
    case LogLevel::info:
      return core::theme::cssColor(colors.successColor);
    case LogLevel::warn:
      return core::theme::cssColor(colors.warningColor);
    case LogLevel::error:
    case LogLevel::fatal:
    case LogLevel::panic:
      break;
  }
  return core::theme::cssColor(colors.dangerColor);
}

}  // namespace app::features::log
