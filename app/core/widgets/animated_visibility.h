// Shows its child while visible; while hidden it is an empty strip of the full width and no
// height. A change slides the height open or closed over 200 ms.
#pragma once

#include <gtkmm.h>

namespace app::core::widgets {

inline constexpr unsigned kAnimatedVisibilityDurationMs = 200;

class AnimatedVisibility : public Gtk::Revealer {
 public:
  // `child` must outlive this widget (or be managed).
  AnimatedVisibility(Gtk::Widget& child, bool visible);

  bool shown() const { return get_reveal_child(); }
  void setShown(bool visible) { set_reveal_child(visible); }
};

}  // namespace app::core::widgets
