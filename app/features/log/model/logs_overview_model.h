// The rules of the logs page that need no widget: the level choice's entries and the level an
// entry stands for (the empty id: all levels), the pause button's look for the paused state, and
// each level's colour among the theme's semantic colours.
#pragma once

#include <optional>
#include <string>

#include "app/core/localization/translations.h"
#include "app/core/theme/semantic_colors.h"
#include "app/features/log/model/log_entity.h"

namespace app::features::log {

// The member name of a level ("trace" ... "panic"), the id of its entry in the level choice.
std::string levelName(LogLevel level);
// The level of the choice's entry `id`; none for "" (all levels) and for an id no level has.
std::optional<LogLevel> levelOfChoice(const std::string& id);

struct PauseButtonLook {
  std::string icon;
  std::string tooltip;
  bool operator==(const PauseButtonLook&) const = default;
};
// Paused: the resume look; running: the pause look.
PauseButtonLook pauseButtonLook(bool paused, const core::localization::Translations& t);

// The CSS colour of a level: trace info, debug neutral, info success, warn warning, the rest
// danger.
std::string levelColor(LogLevel level, const core::theme::AppSemanticColors& colors);

}  // namespace app::features::log
