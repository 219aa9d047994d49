// A text that, when it changes, cross-fades from the old to the new text over 250 ms while its box
// eases to the new width. Setting the same text again changes nothing.
#pragma once

#include <gtkmm.h>

#include <array>
#include <string>

namespace app::core::widgets {

inline constexpr unsigned kAnimatedTextDurationMs = 250;

class AnimatedText : public Gtk::Stack {
 public:
  explicit AnimatedText(std::string text);

  const std::string& text() const { return text_; }
  // Answers whether the text changed (and so a transition started).
  bool setText(const std::string& text);
  // The label showing the current text.
  Gtk::Label& currentLabel() { return labels_[current_]; }

 private:
  std::array<Gtk::Label, 2> labels_;
  int current_ = 0;
  std::string text_;
};

}  // namespace app::core::widgets
