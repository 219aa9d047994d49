// Text for a label that its fonts can draw. Country flags are written as pairs of regional
// indicator letters (U+1F1E6 to U+1F1FF); on a desktop without a font that has them (no emoji
// font installed) each letter would show as a box with its code. Main loop thread only.
#pragma once

#include <gtkmm/widget.h>

#include <string>

namespace app::core::widgets {

// `text` as it is when `widget`'s fonts draw its flags (or it has none), else without them and
// the space that set them apart.
std::string drawableText(Gtk::Widget& widget, const std::string& text);

}  // namespace app::core::widgets
