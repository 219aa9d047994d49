// The GTK style sheet of a built theme. It defines the theme's colours as named colours
// (@vex_primary, @vex_surface, @vex_text, @vex_success, ... see the list in theme_css.cpp) for
// widgets that draw themselves, and styles these style classes:
//   window.background     the surface box behind every page
//   .vex-page             a page (its background is transparent when the palette has a picture)
//   .vex-page.vex-dialog-page   a page opened above the shell: always opaque, so nothing of the
//                         pages beneath it shows through
//   .vex-app-bar          a page's top bar
//   .vex-navigation-rail, .vex-navigation-bar, .vex-drawer   the navigation, whose entries carry
//                         .vex-navigation-item and, for the current one, .selected
//   .vex-list-tile        a list row (icon and texts)
//   .vex-card             a card
//   .vex-icon             an icon in the accent colour
//   .vex-success, .vex-warning, .vex-danger, .vex-info, .vex-neutral   texts in a state colour
//   .vex-qr-code, .vex-qr-bar   the QR dialog's code and title bar
//   .vex-small-text       the theme's small body text
#pragma once

#include <string>

#include "app/core/theme/app_theme.h"

namespace app::core::theme {

std::string themeCss(const ThemeData& theme);

}  // namespace app::core::theme
