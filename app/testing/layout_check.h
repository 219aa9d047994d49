// What a screen's layout does wrong where a reader sees it (header-only; tests only): shown
// siblings drawn over each other, shown widgets reaching past the right edge of the window (cut
// off there), labels whose text is wider or taller than the room they got (clipped) without
// ellipsizing, and labels showing characters their fonts cannot draw (each a box with its code).
// Each fault is a line naming the widgets by name and type, so a test says which.
#pragma once

#include <gtkmm/container.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <string>
#include <vector>

namespace app::testing {

inline std::string describe(Gtk::Widget& w) {
  std::string text;
  if (auto* label = dynamic_cast<Gtk::Label*>(&w)) text = " \"" + label->get_text() + "\"";
  return std::string(w.get_name()) + " (" + G_OBJECT_TYPE_NAME(w.gobj()) + ")" + text;
}

namespace layout_detail {

inline bool drawn(Gtk::Widget& w) {
  return w.get_visible() && w.get_child_visible() && w.get_mapped() &&
         w.get_allocated_width() > 1 && w.get_allocated_height() > 1;
}

// The part of `w` (in the window's coordinates) that is inside the window horizontally.
inline void check(Gtk::Widget& w, Gtk::Window& window, bool scrolledAcross,
                  std::vector<std::string>& out) {
  if (!drawn(w)) return;
  int x = 0, y = 0;
  if (!scrolledAcross && w.translate_coordinates(window, 0, 0, x, y)) {
    const int right = x + w.get_allocated_width();
    if (x < -1 || right > window.get_allocated_width() + 1) {
      out.push_back(describe(w) + " reaches from x " + std::to_string(x) + " to " +
                    std::to_string(right) + ", past the window's " +
                    std::to_string(window.get_allocated_width()) + " px");
    }
  }
  if (auto* label = dynamic_cast<Gtk::Label*>(&w)) {
    if (const int unknown = label->get_layout()->get_unknown_glyphs_count(); unknown > 0) {
      out.push_back(describe(w) + " shows " + std::to_string(unknown) +
                    " characters its fonts have no glyph for");
    }
    if (label->get_ellipsize() == Pango::ELLIPSIZE_NONE && !label->get_text().empty()) {
      int tw = 0, th = 0;
      label->get_layout()->get_pixel_size(tw, th);
      auto style = label->get_style_context();
      const auto pad = style->get_padding(style->get_state());
      const int roomW = w.get_allocated_width() - pad.get_left() - pad.get_right();
      const int roomH = w.get_allocated_height() - pad.get_top() - pad.get_bottom();
      if (tw > roomW + 1 || th > roomH + 1) {
        out.push_back(describe(w) + " needs " + std::to_string(tw) + "x" + std::to_string(th) +
                      " px, has " + std::to_string(roomW) + "x" + std::to_string(roomH));
      }
    }
    return;
  }
  auto* container = dynamic_cast<Gtk::Container*>(&w);
  if (container == nullptr) return;
  std::vector<Gtk::Widget*> children;
  for (Gtk::Widget* child : container->get_children()) {
    if (drawn(*child)) children.push_back(child);
  }
  // An overlay's children lie over its main child, and a stack shows one child at a time.
  const bool layered =
      dynamic_cast<Gtk::Overlay*>(&w) != nullptr || dynamic_cast<Gtk::Stack*>(&w) != nullptr;
  for (std::size_t i = 0; !layered && i < children.size(); ++i) {
    const Gtk::Allocation a = children[i]->get_allocation();
    for (std::size_t j = i + 1; j < children.size(); ++j) {
      const Gtk::Allocation b = children[j]->get_allocation();
      const int across = std::min(a.get_x() + a.get_width(), b.get_x() + b.get_width()) -
                         std::max(a.get_x(), b.get_x());
      const int down = std::min(a.get_y() + a.get_height(), b.get_y() + b.get_height()) -
                       std::max(a.get_y(), b.get_y());
      if (across > 1 && down > 1) {
        out.push_back(describe(*children[i]) + " and " + describe(*children[j]) + " overlap by " +
                      std::to_string(across) + "x" + std::to_string(down) + " px in " +
                      describe(w));
      }
    }
  }
  bool across = scrolledAcross;
  if (auto* scrolled = dynamic_cast<Gtk::ScrolledWindow*>(&w)) {
    Gtk::PolicyType h = Gtk::POLICY_NEVER, v = Gtk::POLICY_NEVER;
    scrolled->get_policy(h, v);
    across = across || h != Gtk::POLICY_NEVER;
  }
  for (Gtk::Widget* child : children) check(*child, window, across, out);
}

}  // namespace layout_detail

// The layout faults at or below `root`, shown in `window`.
inline std::vector<std::string> layoutFaults(Gtk::Widget& root, Gtk::Window& window) {
  std::vector<std::string> out;
  layout_detail::check(root, window, false, out);
  return out;
}

}  // namespace app::testing
