#include "toolkit/uiengine/view.h"

#include <gtkmm/label.h>
#include <gtkmm/main.h>

#include <exception>

#include "toolkit/uiengine/app_library.h"

namespace tk::uiengine {

View* View::create(std::shared_ptr<const Project> project) {
  // The runner is a plain GTK program; gtkmm's wrappers must be set up before the first C++ widget.
  Gtk::Main::init_gtkmm_internals();
  return Gtk::manage(new View(std::move(project)));
}

View::View(std::shared_ptr<const Project> project) : project_(std::move(project)), registry_(this) {
  set_can_focus(true);
  set_hexpand(true);
  set_vexpand(true);
  startSource_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<View*>(data);
        self->startSource_ = 0;
        self->startApp();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

View::~View() {
  if (startSource_ != 0) g_source_remove(startSource_);
}

bool View::on_focus(Gtk::DirectionType direction) {
  // A container that takes the focus itself would keep Tab there: the view is given the focus
  // at start, and from it the keyboard goes on into the controls the app draws inside it.
  Gtk::Widget* child = get_child();
  return child != nullptr && child->child_focus(direction);
}

void View::setContent(Gtk::Widget& content) {
  if (get_child() != nullptr) remove();
  add(content);
  content.show();
}

void View::startApp() {
  auto entry = loadAppEntry(project_->appLibraryPath());
  if (!entry) {
    fail(entry.error());
    return;
  }
  state_ = State::kRunning;
  try {
    (*entry)(this);
  } catch (const std::exception& e) {
    fail(std::string("app entry point failed: ") + e.what());
  } catch (...) {
    fail("app entry point failed with an unknown error");
  }
}

void View::fail(std::string message) {
  state_ = State::kFailed;
  failure_ = std::move(message);
  g_warning("the app could not be started: %s", failure_.c_str());
  auto* label = Gtk::manage(new Gtk::Label("The app could not be started.\n\n" + failure_));
  label->set_line_wrap(true);
  label->set_selectable(true);
  setContent(*label);
  // Nothing else will ever show the window: present it so the failure is seen and the window can
  // be closed, which ends the program.
  GtkWidget* top = gtk_widget_get_toplevel(widget());
  if (GTK_IS_WINDOW(top)) gtk_window_present(GTK_WINDOW(top));
}

}  // namespace tk::uiengine
