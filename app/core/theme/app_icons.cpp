#include "app/core/theme/app_icons.h"

#include <gtkmm/icontheme.h>

#include <string>
#include <vector>

namespace app::core::theme {

void addAppIcons(const std::filesystem::path& dataRoot) {
  auto icons = Gtk::IconTheme::get_default();
  if (!icons) return;
  const std::string folder = (dataRoot / "assets" / "icons").string();
  for (const auto& known : icons->get_search_path()) {
    if (known == folder) return;
  }
  icons->append_search_path(folder);
}

}  // namespace app::core::theme
