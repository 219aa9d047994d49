// A routed page shown as a modal bottom sheet over the page below it. The barrier around the
// sheet closes it when clicked, and so does dragging the sheet down or Escape (the sheet takes
// the keyboard focus when it is shown). A fixed sheet is as tall as
// its content (at most the whole height) and gets no scroll controller; a draggable sheet opens at
// half of the available height, is dragged between a quarter and all of it without snapping,
// closes when dragged down to its minimum, and hands its scrolled window to the builder.
// Main thread only.
#pragma once

#include <gtkmm/eventbox.h>
#include <gtkmm/gesturedrag.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>

namespace app::core::router {

// The geometry of a draggable sheet, as fractions of the available height.
struct DraggableSheetExtent {
  static constexpr double kInitial = 0.5;
  static constexpr double kMinimum = 0.25;
  static constexpr double kMaximum = 1.0;

  // The extent after dragging down by `dy` pixels (negative: up) from `start`.
  static double afterDrag(double start, double dy, double availableHeight);
  // Whether a drag that ended at `extent` closes the sheet.
  static bool closesAt(double extent) { return extent <= kMinimum; }
};

// Whether a fixed sheet of `sheetHeight` dragged down by `dy` pixels closes (more than half).
bool fixedSheetClosesAfter(double dy, double sheetHeight);

struct BottomSheetPage {
  // Builds the sheet's content; a draggable sheet passes its scrolled window, a fixed one nullptr.
  // The content is a managed widget.
  std::function<Gtk::Widget*(Gtk::ScrolledWindow* scrollController)> builder;
  bool fixed = false;
};

class BottomSheet : public Gtk::Overlay {
 public:
  // `onDismiss` is called (after the event that closed it) when the sheet is to close; closing is
  // the caller's (it pops the page).
  BottomSheet(const BottomSheetPage& page, std::function<void()> onDismiss);
  ~BottomSheet() override;

  double extent() const { return extent_; }
  // A drag of the sheet by `dy` pixels, as the drag gesture would report it from begin to end.
  void simulateDrag(double dy);

 protected:
  void on_map() override;
  bool on_key_press_event(GdkEventKey* event) override;

 private:
  bool placeSheet(Gtk::Widget* widget, Gdk::Rectangle& allocation);
  void dragBegin();
  void dragUpdate(double dy);
  void dragEnd(double dy);
  void dismiss();

  bool fixed_;
  std::function<void()> onDismiss_;
  Gtk::EventBox barrier_;
  Gtk::EventBox sheet_;
  Gtk::ScrolledWindow scroll_;
  Glib::RefPtr<Gtk::GestureDrag> drag_;
  double extent_ = DraggableSheetExtent::kInitial;
  double dragStartExtent_ = DraggableSheetExtent::kInitial;
  double offset_ = 0;  // a fixed sheet's downward shift while dragged
  int sheetHeight_ = 0;
  bool dismissed_ = false;
};

}  // namespace app::core::router
