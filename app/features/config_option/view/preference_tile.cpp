/*
 * Builds the row that value and choice tiles share, and ties a switch row to its flag in both
 * directions: changes in the container move the switch, and a toggle writes through the notifier.
 */
#include "app/features/config_option/view/preference_tile.h"

#include "app/core/widgets/drawable_text.h"

namespace app::features::config_option {

PreferenceTile::PreferenceTile(const std::string& title) : title_(title) {
  set_relief(Gtk::RELIEF_NONE);
  get_style_context()->add_class("vex-list-tile");
  title_.set_xalign(0);
  title_.set_line_wrap(true);
  subtitle_.set_xalign(0);
  subtitle_.set_line_wrap(true);
  subtitle_.get_style_context()->add_class("dim-label");
  row_.set_border_width(6);
  row_.pack_start(title_, Gtk::PACK_SHRINK);
  row_.pack_start(subtitle_, Gtk::PACK_SHRINK);
  add(row_);
  show_all();
}

void PreferenceTile::setSubtitle(const std::string& text) {
  subtitle_.set_text(core::widgets::drawableText(subtitle_, text));
}

// get_toplevel() returns the topmost ancestor even if that is no window, so a tile outside a
// window gives null here.
Gtk::Window* PreferenceTile::parentWindow() {
  auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
  return top != nullptr && top->get_is_toplevel() ? top : nullptr;
}

SwitchPreferenceTile::SwitchPreferenceTile(tk::state::Container* container,
                                           const Provider* provider, const std::string& title,
                                           const std::optional<std::string>& subtitle,
                                           bool fixedValue)
    : settings::SettingsSwitchTile(title, subtitle, fixedValue) {
  get_style_context()->add_class("vex-list-tile");
  if (container == nullptr || provider == nullptr) {
    toggle().set_sensitive(false);
    return;
  }
  // The final true reports the current value at once, so the switch starts out showing what is
  // stored.
  subscription_ = container->listen(
      *provider, [this](const bool*, const bool& on) { showValue(on); }, true);
  // The container and provider are captured as pointers, so both must outlive the tile.
  onChanged([this, container, provider](bool wanted) {
    container->notifier(*provider).update(wanted);
    // A refused write leaves the stored value, which the switch shows again.
    showValue(container->read(*provider));
  });
}

}  // namespace app::features::config_option
