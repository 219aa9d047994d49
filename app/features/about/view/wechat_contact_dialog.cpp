#include "app/features/about/view/wechat_contact_dialog.h"

#include <gtkmm/button.h>

#include "app/features/common/view/qr_code_dialog.h"

namespace app::features::about {

core::widgets::WindowDialog* showWechatContactDialog(Gtk::Widget* from, const std::string& address,
                                                     const core::localization::Translations& t) {
  auto* dialog = Gtk::make_managed<core::widgets::WindowDialog>(t.about().wechatOfficial());
  dialog->set_name("wechat-contact-dialog");
  Gtk::Widget* code = common::makeQrCodeView(address, kWechatQrSize, kWechatQrCornerRadius);
  code->set_name("wechat-contact-qr");
  code->set_halign(Gtk::ALIGN_CENTER);
  code->get_accessible()->set_name(t.about().wechatOfficial());
  dialog->body().pack_start(*code, Gtk::PACK_SHRINK);
  Gtk::Button* close = dialog->addButton(g_dgettext("gtk30", "_Close"));
  close->set_name("wechat-contact-close");
  close->signal_clicked().connect([dialog] { dialog->close(); });
  dialog->open(from);
  return dialog;
}

}  // namespace app::features::about
