// A dialog drawn inside its window rather than as a window of its own: a scrim over the window's
// content and, centred on it, a card with the title (wrapped, never cut), the body and a row of
// buttons. The scrim takes every click (one outside the card closes the dialog) and the card the
// keyboard focus; Escape closes it too. It goes into the outermost overlay of the widget it is
// opened from (the root view's); a widget in no window with one gets a small window of its own.
// The dialog is managed by its host: closing removes it (which deletes it) after `closed` was
// called once. The screen reader meets it as a dialog named by its title. Main thread only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <functional>
#include <string>

namespace app::core::widgets {

class WindowDialog : public Gtk::EventBox {
 public:
  // A new dialog; `open` shows it. Make it with Gtk::make_managed.
  explicit WindowDialog(const std::string& title);
  ~WindowDialog() override;

  // Shows the dialog over the window of `from` (may be null: a window of its own).
  void open(Gtk::Widget* from);
  // Closes it (once; later calls do nothing): `closed` runs, then the dialog goes.
  void close();

  // Where the content goes, under the title.
  Gtk::Box& body() { return body_; }
  // A button at the end of the button row.
  Gtk::Button* addButton(const std::string& label);
  const std::string& title() const { return title_; }
  // Whether it is drawn inside a window of the app (false: in a window of its own).
  bool inWindow() const { return inWindow_; }
  void onClosed(std::function<void()> closed) { closed_ = std::move(closed); }

 protected:
  bool on_key_press_event(GdkEventKey* event) override;
  // Tab walks the card's controls and round again: the keyboard stays in the dialog.
  bool on_focus(Gtk::DirectionType direction) override;

 private:
  std::string title_;
  Gtk::EventBox card_;  // takes the clicks on the card, so only the scrim's close it
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Label titleLabel_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Box buttons_{Gtk::ORIENTATION_HORIZONTAL, 8};
  std::function<void()> closed_;
  Gtk::Window* ownWindow_ = nullptr;  // owns the dialog when it has a window of its own
  bool inWindow_ = false;
  bool closing_ = false;
};

}  // namespace app::core::widgets
