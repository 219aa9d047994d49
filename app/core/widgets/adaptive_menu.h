// A menu anchored to a control the caller builds. Each item without sub-items becomes an entry
// (icon before title) that runs its action when chosen; each item with sub-items becomes a
// sub-menu of the same kind, to any depth, and its own action is never run.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::core::widgets {

// An item's action. Items compare their actions by identity: two items are equal only when they
// share the same action object (or both have none).
using MenuAction = std::shared_ptr<const std::function<void()>>;
MenuAction menuAction(std::function<void()> action);

struct AdaptiveMenuItem {
  std::string title;
  std::optional<std::string> icon;  // an icon name
  MenuAction onTap;
  std::optional<std::vector<AdaptiveMenuItem>> subItems;

  bool operator==(const AdaptiveMenuItem& other) const;
};

struct AdaptiveMenuItemHash {
  std::size_t operator()(const AdaptiveMenuItem& item) const;
};

// A GTK menu of the items; the caller owns it.
std::unique_ptr<Gtk::Menu> buildAdaptiveMenu(const std::vector<AdaptiveMenuItem>& items);

class AdaptiveMenu : public Gtk::Box {
 public:
  // Makes the opening control; `toggle` closes the menu when it is open and opens it otherwise.
  using Builder = std::function<Gtk::Widget*(std::function<void()> toggle)>;

  // The control the builder answers is added to this box (a managed one is owned by it).
  AdaptiveMenu(std::vector<AdaptiveMenuItem> items, const Builder& builder);

  void toggle();
  bool isOpen() const { return menu_->get_visible(); }
  Gtk::Menu& menu() { return *menu_; }
  Gtk::Widget* control() { return control_; }

 private:
  std::vector<AdaptiveMenuItem> items_;
  std::unique_ptr<Gtk::Menu> menu_;
  Gtk::Widget* control_ = nullptr;
};

}  // namespace app::core::widgets
