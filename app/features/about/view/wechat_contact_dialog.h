// The about page's contact dialog, drawn inside the window (core/widgets/window_dialog.h): titled
// "WeChat Official Account", it shows the QR code of the official account's address (220 px
// square, corners rounded by 12 px) and one Close button; Escape closes it too. It goes once
// closed. Main thread only.
#pragma once

#include <gtkmm/widget.h>

#include <string>

#include "app/core/localization/translations.h"
#include "app/core/widgets/window_dialog.h"

namespace app::features::about {

inline constexpr int kWechatQrSize = 220;
inline constexpr double kWechatQrCornerRadius = 12;

// Opens the dialog over the window of `from` (may be null) for the account at `address`; answers
// the open dialog, valid until it is closed.
core::widgets::WindowDialog* showWechatContactDialog(Gtk::Widget* from, const std::string& address,
                                                     const core::localization::Translations& t);

}  // namespace app::features::about
