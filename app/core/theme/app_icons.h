// The app's own icons (data/assets/icons/<name>.svg): the ones the desktop's icon theme does not
// have, such as the payment types of the store. Adding them makes the default icon theme find
// them by name like its own. Main thread only, once a display is open.
#pragma once

#include <filesystem>

namespace app::core::theme {

// Adds `dataRoot`/assets/icons to the default icon theme's search path (once per folder).
void addAppIcons(const std::filesystem::path& dataRoot);

}  // namespace app::core::theme
