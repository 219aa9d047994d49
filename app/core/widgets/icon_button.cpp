#include "app/core/widgets/icon_button.h"

namespace app::core::widgets {

Gtk::Image* iconImage(const std::string& name, Gtk::IconSize size, int pixels) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(name, size);
  if (pixels > 0) image->set_pixel_size(pixels);
  return image;
}

Gtk::Button* iconButton(const std::string& icon, const std::string& label, Gtk::IconSize size,
                        IconLabel labelAs) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  makeIconButton(*button, icon, label, size, labelAs);
  return button;
}

void makeIconButton(Gtk::Button& button, const std::string& icon, const std::string& label,
                    Gtk::IconSize size, IconLabel labelAs) {
  button.add(*iconImage(icon, size));
  button.set_relief(Gtk::RELIEF_NONE);
  if (labelAs == IconLabel::tooltipAndName) button.set_tooltip_text(label);
  button.get_accessible()->set_name(label);
}

}  // namespace app::core::widgets
