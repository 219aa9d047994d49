#include "app/features/config_option/view/quick_settings_modal.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>

#include "app/features/config_option/data/config_option_repository.h"

namespace app::features::config_option {

using singbox::ServiceMode;

QuickSettingsModal::QuickSettingsModal(tk::state::Container& container,
                                       const core::localization::Translations& t,
                                       std::function<void()> close,
                                       std::function<void()> openAllOptions)
    : container_(container), close_(std::move(close)) {
  set_name("quick-settings");
  set_visible_window(false);
  add_events(Gdk::BUTTON_PRESS_MASK);
  card_.set_halign(Gtk::ALIGN_CENTER);
  card_.set_valign(Gtk::ALIGN_CENTER);
  card_.set_margin_top(16);
  card_.set_margin_bottom(16);
  card_.set_visible_window(false);
  frame_.get_style_context()->add_class("vex-card");
  list_.set_border_width(12);
  const auto model = quickSettingsModel(static_cast<bool>(openAllOptions), t);
  buildModeRows(model.modes);
  if (model.allOptionsRow) buildAllOptionsRow(model.allOptionsTitle, std::move(openAllOptions));
  frame_.add(list_);
  card_.add(frame_);
  add(card_);
  subscription_ = container_.listen(
      ConfigOptions::serviceMode,
      [this](const ServiceMode*, const ServiceMode&) { showSelected(); }, false);
  showSelected();
  show_all();
}

void QuickSettingsModal::buildModeRows(const std::vector<ServiceModeRowModel>& modes) {
  Gtk::RadioButton::Group group;
  for (const auto& mode : modes) {
    auto* row = Gtk::make_managed<Gtk::RadioButton>(group);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    auto* title = Gtk::make_managed<Gtk::Label>(mode.title);
    title->set_xalign(0);
    auto* subtitle = Gtk::make_managed<Gtk::Label>(mode.description);
    subtitle->set_xalign(0);
    subtitle->set_line_wrap(true);
    subtitle->get_style_context()->add_class("dim-label");
    texts->pack_start(*title, Gtk::PACK_SHRINK);
    texts->pack_start(*subtitle, Gtk::PACK_SHRINK);
    row->add(*texts);
    row->set_name(mode.name);
    row->signal_toggled().connect([this, row, value = mode.mode] { modeToggled(*row, value); });
    rows_.push_back(row);
    list_.pack_start(*row, Gtk::PACK_SHRINK);
  }
}

void QuickSettingsModal::modeToggled(const Gtk::RadioButton& row, ServiceMode mode) {
  if (modeToggleAction(syncing_, row.get_active()) != ModeToggleAction::chooseAndClose) return;
  container_.notifier(ConfigOptions::serviceMode).update(mode);
  // Closed after the write, on the next turn (the sheet goes away with this row).
  Glib::signal_idle().connect_once(sigc::track_obj([this] { this->close(); }, *this));
}

void QuickSettingsModal::buildAllOptionsRow(const std::string& text,
                                            std::function<void()> openAllOptions) {
  list_.pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_SHRINK);
  allOptions_ = Gtk::make_managed<Gtk::Button>();
  allOptions_->set_name("quick-settings-all-options");
  allOptions_->set_relief(Gtk::RELIEF_NONE);
  allOptions_->get_style_context()->add_class("vex-list-tile");
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("preferences-system-symbolic", Gtk::ICON_SIZE_BUTTON);
  row->pack_start(*icon, Gtk::PACK_SHRINK);
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  row->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  auto* arrow = Gtk::make_managed<Gtk::Image>();
  arrow->set_from_icon_name("go-next-symbolic", Gtk::ICON_SIZE_BUTTON);
  row->pack_start(*arrow, Gtk::PACK_SHRINK);
  allOptions_->add(*row);
  // Opened on the next turn: the router may rebuild the layers this row sits in.
  allOptions_->signal_clicked().connect([this, open = std::move(openAllOptions)] {
    // The call removes this sheet: it runs a copy that outlives the slot.
    Glib::signal_idle().connect_once(sigc::track_obj(
        [open] {
          const auto run = open;
          run();
        },
        *this));
  });
  list_.pack_start(*allOptions_, Gtk::PACK_SHRINK);
}

void QuickSettingsModal::showSelected() {
  const ServiceMode current = container_.read(ConfigOptions::serviceMode);
  syncing_ = true;
  rows_[serviceModeRow(current)]->set_active(true);
  syncing_ = false;
}

void QuickSettingsModal::close() {
  if (close_) close_();
}

bool QuickSettingsModal::on_button_press_event(GdkEventButton*) {
  Glib::signal_idle().connect_once(sigc::track_obj([this] { this->close(); }, *this));
  return true;
}

void QuickSettingsModal::Card::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::EventBox::get_preferred_width_vfunc(minimum, natural);
  natural = std::min(natural, kMaxWidth);
  minimum = std::min(minimum, natural);
}

}  // namespace app::features::config_option
