#include "app/features/config_option/widget/preference_tile.h"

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

void PreferenceTile::setSubtitle(const std::string& text) { subtitle_.set_text(text); }

Gtk::Window* PreferenceTile::parentWindow() {
  auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
  return top != nullptr && top->get_is_toplevel() ? top : nullptr;
}

SwitchPreferenceTile::SwitchPreferenceTile(tk::state::Container* container,
                                           const Provider* provider, const std::string& title,
                                           const std::optional<std::string>& subtitle,
                                           bool fixedValue)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12),
      container_(container),
      provider_(provider),
      title_(title) {
  set_border_width(6);
  set_margin_start(10);
  set_margin_end(10);
  get_style_context()->add_class("vex-list-tile");
  title_.set_xalign(0);
  title_.set_line_wrap(true);
  texts_.pack_start(title_, Gtk::PACK_SHRINK);
  if (subtitle) {
    subtitle_.set_text(*subtitle);
    subtitle_.set_xalign(0);
    subtitle_.set_line_wrap(true);
    subtitle_.get_style_context()->add_class("dim-label");
    texts_.pack_start(subtitle_, Gtk::PACK_SHRINK);
  }
  texts_.set_valign(Gtk::ALIGN_CENTER);
  pack_start(texts_, Gtk::PACK_EXPAND_WIDGET);
  switch_.set_valign(Gtk::ALIGN_CENTER);
  pack_end(switch_, Gtk::PACK_SHRINK);
  if (container_ == nullptr || provider_ == nullptr) {
    showValue(fixedValue);
    switch_.set_sensitive(false);
  } else {
    subscription_ = container_->listen(
        *provider_, [this](const bool*, const bool& on) { showValue(on); }, true);
    switch_.property_active().signal_changed().connect([this] {
      if (syncing_) return;
      const bool wanted = switch_.get_active();
      container_->notifier(*provider_).update(wanted);
      // A refused write leaves the stored value, which the switch shows again.
      showValue(container_->read(*provider_));
    });
  }
  show_all();
}

void SwitchPreferenceTile::showValue(bool on) {
  syncing_ = true;
  switch_.set_active(on);
  syncing_ = false;
}

}  // namespace app::features::config_option
