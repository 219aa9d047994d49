#include "app/features/about/view/wechat_contact_dialog.h"

#include <glibmm/main.h>

#include "app/core/widgets/dialog_lifetime.h"
#include "app/core/widgets/title_width.h"
#include "app/features/common/view/qr_code_dialog.h"

namespace app::features::about {

Gtk::Dialog* showWechatContactDialog(Gtk::Window* parent, const std::string& address,
                                     const core::localization::Translations& t) {
  auto* dialog = new Gtk::Dialog(t.about().wechatOfficial(), true);
  dialog->set_name("wechat-contact-dialog");
  if (parent != nullptr) dialog->set_transient_for(*parent);
  dialog->set_resizable(false);
  core::widgets::fitTitle(*dialog);
  auto* area = dialog->get_content_area();
  area->set_border_width(16);
  Gtk::Widget* code = common::makeQrCodeView(address, kWechatQrSize, kWechatQrCornerRadius);
  code->set_name("wechat-contact-qr");
  code->set_halign(Gtk::ALIGN_CENTER);
  code->get_accessible()->set_name(t.about().wechatOfficial());
  area->pack_start(*code, Gtk::PACK_SHRINK);
  dialog->add_button(g_dgettext("gtk30", "_Close"), Gtk::RESPONSE_CLOSE)->set_use_underline(true);
  core::widgets::deleteOnResponse(dialog);
  dialog->show_all();
  return dialog;
}

}  // namespace app::features::about
