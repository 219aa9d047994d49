// The about page's contact dialog: titled "WeChat Official Account", it shows the QR code of the
// official account's address (220 px square, corners rounded by 12 px) and one Close button.
// The dialog owns itself: it is deleted once closed. Main thread only.
#pragma once

#include <gtkmm/dialog.h>
#include <gtkmm/window.h>

#include <string>

#include "app/core/localization/translations.h"

namespace app::features::about {

inline constexpr int kWechatQrSize = 220;
inline constexpr double kWechatQrCornerRadius = 12;

// Opens the dialog over `parent` (may be null) for the account at `address`; answers the open
// dialog, valid until it is closed.
Gtk::Dialog* showWechatContactDialog(Gtk::Window* parent, const std::string& address,
                                     const core::localization::Translations& t);

}  // namespace app::features::about
