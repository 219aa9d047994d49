// What the quick-settings sheet shows and does, worked out without a display: one row per
// service mode in enum order (named "service-mode-<mode>", titled by its short label and
// described under it), which row shows the stored mode, whether the "All Config Options" row is
// there, and what a mode row's toggle does.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/core/localization/translations.h"
#include "app/singbox/model/singbox_config_enum.h"

namespace app::features::config_option {

struct ServiceModeRowModel {
  singbox::ServiceMode mode;
  std::string name;
  std::string title;
  std::string description;
  bool operator==(const ServiceModeRowModel&) const = default;
};

struct QuickSettingsModel {
  std::vector<ServiceModeRowModel> modes;
  // The row that opens the options page, with its text; only when the page can be opened.
  bool allOptionsRow = false;
  std::string allOptionsTitle;
  bool operator==(const QuickSettingsModel&) const = default;
};
QuickSettingsModel quickSettingsModel(bool canOpenAllOptions,
                                      const core::localization::Translations& t);

// The row of the mode, its index in `QuickSettingsModel::modes`.
std::size_t serviceModeRow(singbox::ServiceMode mode);

// A mode row's toggle: a row turned on by the user writes its mode, then closes the sheet; one
// turned off, or turned on while the sheet shows the stored mode, does nothing.
enum class ModeToggleAction { none, chooseAndClose };
ModeToggleAction modeToggleAction(bool showingStored, bool active);

}  // namespace app::features::config_option
