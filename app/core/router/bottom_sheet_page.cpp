#include "app/core/router/bottom_sheet_page.h"

#include <glibmm/main.h>
#include <gtkmm/cssprovider.h>

#include <algorithm>

namespace app::core::router {

double DraggableSheetExtent::afterDrag(double start, double dy, double availableHeight) {
  if (availableHeight <= 0) return start;
  return std::clamp(start - dy / availableHeight, kMinimum, kMaximum);
}

bool fixedSheetClosesAfter(double dy, double sheetHeight) {
  return sheetHeight > 0 && dy > sheetHeight / 2;
}

BottomSheet::BottomSheet(const BottomSheetPage& page, std::function<void()> onDismiss)
    : fixed_(page.fixed), onDismiss_(std::move(onDismiss)) {
  set_name("bottom-sheet-route");
  barrier_.set_name("bottom-sheet-barrier");
  barrier_.get_style_context()->add_class("scrim");
  barrier_.add_events(Gdk::BUTTON_PRESS_MASK);
  barrier_.signal_button_press_event().connect([this](GdkEventButton*) {
    dismiss();
    return true;
  });
  add(barrier_);
  // The barrier's own look until the theme styles it.
  auto css = Gtk::CssProvider::create();
  css->load_from_data("#bottom-sheet-barrier { background-color: rgba(0, 0, 0, 0.32); }");
  barrier_.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_FALLBACK + 1);

  sheet_.set_name("bottom-sheet");
  sheet_.get_style_context()->add_class("background");
  sheet_.get_style_context()->add_class("bottom-sheet");
  sheet_.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK);
  if (fixed_) {
    if (page.builder) {
      if (Gtk::Widget* content = page.builder(nullptr)) sheet_.add(*content);
    }
  } else {
    scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    if (page.builder) {
      if (Gtk::Widget* content = page.builder(&scroll_)) scroll_.add(*content);
    }
    sheet_.add(scroll_);
  }
  add_overlay(sheet_);
  signal_get_child_position().connect(sigc::mem_fun(*this, &BottomSheet::placeSheet), false);

  drag_ = Gtk::GestureDrag::create(sheet_);
  drag_->set_propagation_phase(Gtk::PHASE_BUBBLE);
  drag_->signal_drag_begin().connect([this](double, double) { dragBegin(); });
  drag_->signal_drag_update().connect([this](double, double dy) { dragUpdate(dy); });
  drag_->signal_drag_end().connect([this](double, double dy) { dragEnd(dy); });
  show_all();
}

BottomSheet::~BottomSheet() = default;

void BottomSheet::on_map() {
  Gtk::Overlay::on_map();
  // The keyboard goes to the sheet, so Escape reaches it and Tab walks its controls, not the
  // page below.
  if (sheet_.child_focus(Gtk::DIR_TAB_FORWARD)) return;
  sheet_.set_can_focus(true);
  sheet_.grab_focus();
}

bool BottomSheet::on_key_press_event(GdkEventKey* event) {
  if (event->keyval == GDK_KEY_Escape) {
    dismiss();
    return true;
  }
  return Gtk::Overlay::on_key_press_event(event);
}

bool BottomSheet::placeSheet(Gtk::Widget* widget, Gdk::Rectangle& allocation) {
  if (widget != &sheet_) return false;
  const Gtk::Allocation area = get_allocation();
  const int available = area.get_height();
  int height = 0;
  if (fixed_) {
    int minimum = 0, natural = 0;
    sheet_.get_preferred_height_for_width(area.get_width(), minimum, natural);
    height = std::min(natural, available);
  } else {
    height = static_cast<int>(extent_ * available);
  }
  sheetHeight_ = height;
  const int shift = fixed_ ? static_cast<int>(std::clamp(offset_, 0.0, double(height))) : 0;
  allocation.set_x(0);
  allocation.set_width(area.get_width());
  allocation.set_y(available - height + shift);
  allocation.set_height(height);
  return true;
}

void BottomSheet::dragBegin() {
  dragStartExtent_ = extent_;
  offset_ = 0;
}

void BottomSheet::dragUpdate(double dy) {
  if (fixed_) {
    offset_ = dy;
  } else {
    extent_ = DraggableSheetExtent::afterDrag(dragStartExtent_, dy, get_allocated_height());
  }
  queue_resize();
}

void BottomSheet::dragEnd(double dy) {
  dragUpdate(dy);
  const bool closes = fixed_ ? fixedSheetClosesAfter(offset_, sheetHeight_)
                             : DraggableSheetExtent::closesAt(extent_);
  offset_ = 0;
  queue_resize();
  if (closes) dismiss();
}

void BottomSheet::simulateDrag(double dy) {
  dragBegin();
  dragEnd(dy);
}

void BottomSheet::dismiss() {
  if (dismissed_) return;
  dismissed_ = true;
  // Closing removes this widget, so it runs after the event that asked for it.
  Glib::signal_idle().connect_once(sigc::track_obj(
      [this] {
        if (onDismiss_) onDismiss_();
      },
      *this));
}

}  // namespace app::core::router
