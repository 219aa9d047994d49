// Images and buttons drawn from the icon theme. An icon says nothing to a screen reader, so a
// button that shows only an icon is named by its label, which is also its tooltip unless the
// label is only a name. The widgets made here are managed: the container they go in owns them.
// Main thread only.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/image.h>

#include <string>

namespace app::core::widgets {

// How an icon button's label shows: as its tooltip and its accessible name, or only as the name.
enum class IconLabel { tooltipAndName, nameOnly };

// The icon theme's `name` at `size`; `pixels` above zero draws it at that many pixels instead.
Gtk::Image* iconImage(const std::string& name, Gtk::IconSize size = Gtk::ICON_SIZE_BUTTON,
                      int pixels = 0);

// A flat button showing only `icon`, labelled `label` as `labelAs` says.
Gtk::Button* iconButton(const std::string& icon, const std::string& label,
                        Gtk::IconSize size = Gtk::ICON_SIZE_BUTTON,
                        IconLabel labelAs = IconLabel::tooltipAndName);

// The same for a button the view already holds; `button` must have no child yet.
void makeIconButton(Gtk::Button& button, const std::string& icon, const std::string& label,
                    Gtk::IconSize size = Gtk::ICON_SIZE_BUTTON,
                    IconLabel labelAs = IconLabel::tooltipAndName);

}  // namespace app::core::widgets
