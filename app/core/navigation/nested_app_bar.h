// The app bar at the top of a main screen. Its leading button follows the shell: the drawer button
// while the shell has a drawer (below 600 px), else a back arrow when the page's navigator can go
// back, else none. With `reserveLeadingSpace`, a leading button and no actions, an empty 56-px box
// on the other side keeps a centred title centred. Main thread only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include <optional>
#include <string>
#include <vector>

#include "app/core/navigation/page_context.h"

namespace app::core::navigation {

struct NestedAppBarOptions {
  std::string title;
  std::vector<Gtk::Widget*> actions;  // managed widgets, handed to the bar
  std::optional<bool> centerTitle;
  bool reserveLeadingSpace = false;
  bool forceElevated = false;
};

class NestedAppBar : public Gtk::Box {
 public:
  enum class Leading { none, drawerButton, backButton };

  NestedAppBar(PageContext context, NestedAppBarOptions options);
  ~NestedAppBar() override;

  Leading leading() const { return leading_; }
  bool reservesTrailingSpace() const { return spacer_.get_visible(); }
  void setForceElevated(bool elevated);
  // Presses the leading button, as a click would; false when there is none.
  bool activateLeading();

 private:
  void update();

  PageContext context_;
  NestedAppBarOptions options_;
  Leading leading_ = Leading::none;
  Gtk::Box leadingSlot_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Box actionsSlot_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Label title_;
  Gtk::Box spacer_;
  Gtk::Widget* leadingButton_ = nullptr;
  sigc::connection keyConnection_;
};

}  // namespace app::core::navigation
