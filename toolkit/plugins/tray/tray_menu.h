// Builds the GTK menu of a tray from its items. Icons are resolved through `iconFile`; a click on
// an enabled item runs its action. Check boxes keep showing the state the items gave (a click
// does not flip them by itself: the app sends a new menu when the state changes).
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "toolkit/plugins/tray/tray.h"

namespace tk::plugins {

using IconResolver = std::function<std::optional<std::filesystem::path>(const std::string&)>;

// A new floating-free GtkMenu (the caller owns one reference) holding one widget per item.
GtkWidget* buildTrayMenu(const std::vector<TrayMenuItem>& items, const IconResolver& iconFile);

}  // namespace tk::plugins
