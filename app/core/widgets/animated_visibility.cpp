#include "app/core/widgets/animated_visibility.h"

#include <algorithm>

namespace app::core::widgets {

AnimatedVisibility::AnimatedVisibility(Gtk::Widget& child, bool visible) : child_(child) {
  set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_DOWN);
  set_transition_duration(kAnimatedVisibilityDurationMs);
  set_hexpand(true);
  add(child_);
  child_.show();
  child_.set_opacity(visible ? 1 : 0);
  set_reveal_child(visible);
}

void AnimatedVisibility::setShown(bool visible) {
  if (visible == get_reveal_child()) return;
  set_reveal_child(visible);
  fadeTo(visible ? 1 : 0);
}

void AnimatedVisibility::fadeTo(double target) {
  auto clock = get_frame_clock();
  auto settings = Gtk::Settings::get_default();
  const bool animate =
      get_mapped() && clock && settings && settings->property_gtk_enable_animations().get_value();
  if (!animate) {
    if (tick_ != 0) remove_tick_callback(tick_);
    tick_ = 0;
    child_.set_opacity(target);
    return;
  }
  from_ = child_.get_opacity();
  target_ = target;
  start_ = clock->get_frame_time();
  if (tick_ != 0) return;  // the running fade continues towards the new target
  tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& c) {
    const double t =
        std::min(1.0, (c->get_frame_time() - start_) / (kAnimatedVisibilityDurationMs * 1000.0));
    child_.set_opacity(from_ + (target_ - from_) * t);
    if (t < 1) return true;
    tick_ = 0;
    return false;
  });
}

}  // namespace app::core::widgets
