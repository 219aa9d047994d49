#include "app/core/widgets/animated_text.h"

namespace app::core::widgets {

AnimatedText::AnimatedText(std::string text) : text_(std::move(text)) {
  set_transition_type(Gtk::STACK_TRANSITION_TYPE_CROSSFADE);
  set_transition_duration(kAnimatedTextDurationMs);
  set_hhomogeneous(false);
  set_interpolate_size(true);
  // Two labels take turns: the outgoing one fades out while the incoming one fades in.
  add(labels_[0], "a");
  add(labels_[1], "b");
  labels_[0].set_text(text_);
  labels_[0].show();
  labels_[1].show();
  set_visible_child(labels_[0]);
}

bool AnimatedText::setText(const std::string& text) {
  if (text == text_) return false;
  text_ = text;
  current_ = 1 - current_;
  labels_[current_].set_text(text_);
  set_visible_child(labels_[current_]);
  return true;
}

}  // namespace app::core::widgets
