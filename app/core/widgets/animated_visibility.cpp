#include "app/core/widgets/animated_visibility.h"

namespace app::core::widgets {

AnimatedVisibility::AnimatedVisibility(Gtk::Widget& child, bool visible) {
  set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_DOWN);
  set_transition_duration(kAnimatedVisibilityDurationMs);
  set_hexpand(true);
  add(child);
  child.show();
  set_reveal_child(visible);
}

}  // namespace app::core::widgets
