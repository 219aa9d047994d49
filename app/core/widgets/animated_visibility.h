// Shows its child while visible; while hidden it is an empty strip of the full width and no
// height. A change is animated over 200 ms: the height slides open or closed while the child
// fades in or out (at once when animations are off or the widget is not on screen).
#pragma once

#include <gtkmm.h>

namespace app::core::widgets {

inline constexpr unsigned kAnimatedVisibilityDurationMs = 200;

class AnimatedVisibility : public Gtk::Revealer {
 public:
  // `child` must outlive this widget (or be managed).
  AnimatedVisibility(Gtk::Widget& child, bool visible);

  bool shown() const { return get_reveal_child(); }
  void setShown(bool visible);

 private:
  void fadeTo(double target);

  Gtk::Widget& child_;
  guint tick_ = 0;
  double from_ = 0;
  double target_ = 0;
  gint64 start_ = 0;
};

}  // namespace app::core::widgets
