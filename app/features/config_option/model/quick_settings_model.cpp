#include "app/features/config_option/model/quick_settings_model.h"

#include "app/core/model/enum_table.h"

namespace app::features::config_option {

QuickSettingsModel quickSettingsModel(bool canOpenAllOptions,
                                      const core::localization::Translations& t) {
  QuickSettingsModel out;
  for (const auto& member : core::model::enumMembers<singbox::ServiceMode>()) {
    out.modes.push_back({member.value, "service-mode-" + std::string(member.name),
                         singbox::presentShort(member.value, t),
                         singbox::describe(member.value, t)});
  }
  out.allOptionsRow = canOpenAllOptions;
  if (canOpenAllOptions) out.allOptionsTitle = t.config().allOptions();
  return out;
}

std::size_t serviceModeRow(singbox::ServiceMode mode) {
  std::size_t i = 0;
  for (const auto& member : core::model::enumMembers<singbox::ServiceMode>()) {
    if (member.value == mode) return i;
    ++i;
  }
  return 0;
}

ModeToggleAction modeToggleAction(bool showingStored, bool active) {
  return showingStored || !active ? ModeToggleAction::none : ModeToggleAction::chooseAndClose;
}

}  // namespace app::features::config_option
