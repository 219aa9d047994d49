#include "app/core/widgets/window_dialog.h"

#include <atkmm/object.h>
#include <glibmm/main.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/overlay.h>

namespace app::core::widgets {
namespace {

// The look until the theme styles it: the scrim of the app's sheets, a rounded card.
constexpr char kCss[] =
    ".vex-window-dialog { background-color: rgba(0, 0, 0, 0.32); }"
    "#window-dialog-card { background-color: @theme_bg_color; border-radius: 12px; }"
    "#window-dialog-title { font-weight: bold; font-size: larger; }";

void style(Gtk::Widget& widget, const Glib::RefPtr<Gtk::CssProvider>& css) {
  widget.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_FALLBACK + 1);
}

// The outermost overlay `from` lies in: the root view's, above every page.
Gtk::Overlay* hostOf(Gtk::Widget* from) {
  Gtk::Overlay* host = nullptr;
  for (Gtk::Widget* up = from; up != nullptr; up = up->get_parent()) {
    if (auto* overlay = dynamic_cast<Gtk::Overlay*>(up)) host = overlay;
  }
  return host;
}

}  // namespace

WindowDialog::WindowDialog(const std::string& title) : title_(title) {
  set_name("window-dialog");
  get_style_context()->add_class("vex-window-dialog");
  auto css = Gtk::CssProvider::create();
  css->load_from_data(kCss);
  style(*this, css);
  set_halign(Gtk::ALIGN_FILL);
  set_valign(Gtk::ALIGN_FILL);
  add_events(Gdk::BUTTON_PRESS_MASK);
  signal_button_press_event().connect([this](GdkEventButton*) {
    close();
    return true;
  });
  get_accessible()->set_role(Atk::ROLE_DIALOG);
  get_accessible()->set_name(title_);

  card_.set_name("window-dialog-card");
  card_.get_style_context()->add_class("vex-page");
  card_.get_style_context()->add_class("vex-dialog-page");
  style(card_, css);
  card_.set_halign(Gtk::ALIGN_CENTER);
  card_.set_valign(Gtk::ALIGN_CENTER);
  card_.set_margin_start(24);
  card_.set_margin_end(24);
  card_.set_margin_top(24);
  card_.set_margin_bottom(24);
  card_.add_events(Gdk::BUTTON_PRESS_MASK);
  card_.signal_button_press_event().connect([](GdkEventButton*) { return true; });
  column_.set_size_request(280, -1);
  column_.set_border_width(20);
  titleLabel_.set_name("window-dialog-title");
  titleLabel_.set_text(title_);
  titleLabel_.set_line_wrap(true);
  titleLabel_.set_max_width_chars(40);
  titleLabel_.set_xalign(0);
  style(titleLabel_, css);
  column_.pack_start(titleLabel_, Gtk::PACK_SHRINK);
  column_.pack_start(body_, Gtk::PACK_SHRINK);
  buttons_.set_halign(Gtk::ALIGN_END);
  buttons_.set_no_show_all(true);
  column_.pack_start(buttons_, Gtk::PACK_SHRINK);
  card_.add(column_);
  add(card_);
}

WindowDialog::~WindowDialog() = default;

Gtk::Button* WindowDialog::addButton(const std::string& label) {
  auto* button = Gtk::make_managed<Gtk::Button>(label, true);
  buttons_.pack_start(*button, Gtk::PACK_SHRINK);
  button->show();
  buttons_.set_no_show_all(false);
  buttons_.show();
  return button;
}

void WindowDialog::open(Gtk::Widget* from) {
  if (Gtk::Overlay* host = hostOf(from)) {
    inWindow_ = true;
    host->add_overlay(*this);
    // Above the host's other layers, and no other layer's clicks or keys go through it.
    host->set_overlay_pass_through(*this, false);
  } else {
    ownWindow_ = new Gtk::Window();
    ownWindow_->set_title(title_);
    ownWindow_->set_modal(true);
    ownWindow_->set_resizable(false);
    if (auto* top = from != nullptr ? dynamic_cast<Gtk::Window*>(from->get_toplevel()) : nullptr;
        top != nullptr && top->get_is_toplevel()) {
      ownWindow_->set_transient_for(*top);
    }
    ownWindow_->signal_delete_event().connect([this](GdkEventAny*) {
      close();
      return true;
    });
    ownWindow_->add(*this);
  }
  show_all();
  if (ownWindow_ != nullptr) ownWindow_->show();
  // The keyboard goes to the card's first control.
  card_.child_focus(Gtk::DIR_TAB_FORWARD);
}

void WindowDialog::close() {
  if (closing_) return;
  closing_ = true;
  hide();
  if (ownWindow_ != nullptr) ownWindow_->hide();
  if (closed_) {
    auto closed = std::move(closed_);
    closed_ = nullptr;
    closed();
  }
  // Removing the dialog deletes it: after the event that closed it.
  Gtk::Window* window = ownWindow_;
  Glib::signal_idle().connect_once(sigc::track_obj(
      [this, window] {
        if (window != nullptr) {
          delete window;  // and the dialog with it
        } else if (auto* parent = get_parent()) {
          static_cast<Gtk::Container*>(parent)->remove(*this);
        }
      },
      *this));
}

bool WindowDialog::on_key_press_event(GdkEventKey* event) {
  if (event->keyval == GDK_KEY_Escape) {
    close();
    return true;
  }
  return Gtk::EventBox::on_key_press_event(event);
}

bool WindowDialog::on_focus(Gtk::DirectionType direction) {
  if (card_.child_focus(direction)) return true;
  // Past the last control (or before the first): the card forgets where the focus was, so it
  // starts again from the other end.
  auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
  Gtk::Widget* focus = top != nullptr ? top->get_focus() : nullptr;
  for (Gtk::Widget* up = focus != nullptr ? focus->get_parent() : nullptr;
       up != nullptr && up != this; up = up->get_parent()) {
    gtk_container_set_focus_child(GTK_CONTAINER(up->gobj()), nullptr);
  }
  if (card_.child_focus(direction)) return true;
  // The focused control is the only one Tab reaches in the card (a radio group is one stop):
  // it keeps the focus.
  if (focus != nullptr && focus->is_ancestor(card_)) {
    focus->grab_focus();
    return true;
  }
  return false;
}

}  // namespace app::core::widgets
