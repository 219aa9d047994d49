#include "app/core/widgets/adaptive_menu.h"

namespace app::core::widgets {
namespace {

void combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

Gtk::MenuItem* entryOf(const AdaptiveMenuItem& item) {
  auto* entry = Gtk::make_managed<Gtk::MenuItem>();
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  if (item.icon) {
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(*item.icon, Gtk::ICON_SIZE_MENU);
    row->pack_start(*icon, Gtk::PACK_SHRINK);
  }
  auto* title = Gtk::make_managed<Gtk::Label>(item.title);
  title->set_xalign(0);
  row->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
  entry->add(*row);
  if (item.subItems) {
    auto* sub = Gtk::make_managed<Gtk::Menu>();
    for (const auto& child : *item.subItems) sub->append(*entryOf(child));
    entry->set_submenu(*sub);
  } else if (item.onTap) {
    MenuAction action = item.onTap;
    entry->signal_activate().connect([action] { (*action)(); });
  }
  return entry;
}

}  // namespace

MenuAction menuAction(std::function<void()> action) {
  return std::make_shared<const std::function<void()>>(std::move(action));
}

bool AdaptiveMenuItem::operator==(const AdaptiveMenuItem& other) const {
  return title == other.title && icon == other.icon && onTap == other.onTap &&
         subItems == other.subItems;
}

std::size_t AdaptiveMenuItemHash::operator()(const AdaptiveMenuItem& item) const {
  std::size_t seed = std::hash<std::string>{}(item.title);
  combine(seed, item.icon ? std::hash<std::string>{}(*item.icon) : 0);
  combine(seed, std::hash<const void*>{}(item.onTap.get()));
  if (item.subItems) {
    std::size_t list = item.subItems->size();
    for (const auto& child : *item.subItems) combine(list, (*this)(child));
    combine(seed, list);
  } else {
    combine(seed, 0);
  }
  return seed;
}

std::unique_ptr<Gtk::Menu> buildAdaptiveMenu(const std::vector<AdaptiveMenuItem>& items) {
  auto menu = std::make_unique<Gtk::Menu>();
  for (const auto& item : items) menu->append(*entryOf(item));
  menu->show_all();
  return menu;
}

AdaptiveMenu::AdaptiveMenu(std::vector<AdaptiveMenuItem> items, const Builder& builder)
    : items_(std::move(items)), menu_(buildAdaptiveMenu(items_)) {
  control_ = builder([this] { toggle(); });
  if (control_ != nullptr) {
    pack_start(*control_, Gtk::PACK_SHRINK);
    control_->show();
    menu_->attach_to_widget(*control_);
  }
}

void AdaptiveMenu::toggle() {
  if (menu_->get_visible()) {
    menu_->popdown();
    return;
  }
  // The event that asked for the menu (the click), so the desktop can place and grab it.
  GdkEvent* trigger = gtk_get_current_event();
  if (control_ != nullptr && control_->get_realized()) {
    menu_->popup_at_widget(control_, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, trigger);
  } else {
    menu_->popup_at_pointer(trigger);
  }
  if (trigger != nullptr) gdk_event_free(trigger);
}

}  // namespace app::core::widgets
