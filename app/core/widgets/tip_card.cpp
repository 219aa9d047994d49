#include "app/core/widgets/tip_card.h"

namespace app::core::widgets {

TipCard::TipCard(const std::string& message)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL),
      icon_("dialog-information-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR),
      message_(message) {
  get_style_context()->add_class("vex-card");
  set_margin_start(12);
  set_margin_end(12);
  set_margin_top(4);
  set_margin_bottom(4);
  icon_.get_style_context()->add_class("vex-icon");
  icon_.property_margin() = 8;
  icon_.set_valign(Gtk::ALIGN_CENTER);
  message_.property_margin() = 8;
  message_.set_hexpand(true);
  message_.set_xalign(0);
  message_.set_line_wrap(true);
  message_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  pack_start(icon_, Gtk::PACK_SHRINK);
  pack_start(message_, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
}

}  // namespace app::core::widgets
