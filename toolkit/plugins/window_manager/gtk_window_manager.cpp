#include "toolkit/plugins/window_manager/gtk_window_manager.h"

#include <algorithm>
#include <memory>

#include "toolkit/uiengine/plugin_registry.h"
#include "toolkit/uiengine/view.h"

namespace tk::plugins {

GtkWindowManager::GtkWindowManager(std::function<GtkWindow*()> resolver)
    : resolver_(std::move(resolver)) {}

GtkWindowManager::~GtkWindowManager() { detach(); }

GtkWindow* GtkWindowManager::window() {
  if (window_ == nullptr && resolver_) {
    GtkWindow* found = resolver_();
    if (found == nullptr) return nullptr;
    window_ = found;
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    // Connected once, for the life of the window: closing follows the prevent flag.
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDeleteEvent), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActiveChanged), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(onStateEvent), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    // A destroyed window is not looked for again.
    resolver_ = nullptr;
  }
  return window_;
}

void GtkWindowManager::detach() {
  if (window_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(window_, this);
  g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  window_ = nullptr;
}

std::expected<GtkWindow*, std::string> GtkWindowManager::require() {
  GtkWindow* w = window();
  if (w == nullptr) return std::unexpected("no window");
  return w;
}

template <class F>
void GtkWindowManager::notify(F&& f) {
  const auto snapshot = listeners_;
  for (WindowListener* l : snapshot) {
    if (std::find(listeners_.begin(), listeners_.end(), l) != listeners_.end()) f(*l);
  }
}

WindowManager::Result GtkWindowManager::initialize() {
  auto w = require();
  if (!w) return std::unexpected(w.error());
  return {};
}

WindowManager::Result GtkWindowManager::show() {
  auto w = require();
  if (!w) return std::unexpected(w.error());
  if (minimized_) gtk_window_deiconify(*w);
  if (!gtk_widget_get_visible(GTK_WIDGET(*w))) {
    // Mapping a window normally makes the window manager focus it; showing alone should not.
    gtk_window_set_focus_on_map(*w, FALSE);
    gtk_widget_show(GTK_WIDGET(*w));
    gtk_window_set_focus_on_map(*w, TRUE);
  }
  return {};
}

WindowManager::Result GtkWindowManager::hide() {
  auto w = require();
  if (!w) return std::unexpected(w.error());
  gtk_widget_hide(GTK_WIDGET(*w));
  return {};
}

WindowManager::Result GtkWindowManager::focus() {
  auto w = require();
  if (!w) return std::unexpected(w.error());
  gtk_window_present(*w);
  return {};
}

bool GtkWindowManager::isVisible() {
  GtkWindow* w = window();
  return w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w));
}

bool GtkWindowManager::isMinimized() { return window() != nullptr && minimized_; }

bool GtkWindowManager::isFocused() {
  GtkWindow* w = window();
  return w != nullptr && gtk_window_is_active(w);
}

WindowManager::Result GtkWindowManager::setSize(Size size) {
  auto w = require();
  if (!w) return std::unexpected(w.error());
  if (size.width <= 0 || size.height <= 0) return std::unexpected("window size must be positive");
  gtk_window_resize(*w, size.width, size.height);
  return {};
}

std::optional<Size> GtkWindowManager::size() {
  GtkWindow* w = window();
  if (w == nullptr) return std::nullopt;
  Size s;
  gtk_window_get_size(w, &s.width, &s.height);
  return s;
}

WindowManager::Result GtkWindowManager::setMinimumSize(Size size) {
  auto w = require();
  if (!w) return std::unexpected(w.error());
  if (size.width < 0 || size.height < 0)
    return std::unexpected("minimum size must not be negative");
  GdkGeometry geometry{};
  geometry.min_width = size.width;
  geometry.min_height = size.height;
  gtk_window_set_geometry_hints(*w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // Grow a window that is already smaller.
  int width = 0;
  int height = 0;
  gtk_window_get_size(*w, &width, &height);
  if (width < size.width || height < size.height) {
    gtk_window_resize(*w, std::max(width, size.width), std::max(height, size.height));
  }
  return {};
}

WindowManager::Result GtkWindowManager::setPosition(Point position) {
  auto w = require();
  if (!w) return std::unexpected(w.error());
  gtk_window_move(*w, position.x, position.y);
  return {};
}

std::optional<Point> GtkWindowManager::position() {
  GtkWindow* w = window();
  if (w == nullptr) return std::nullopt;
  Point p;
  gtk_window_get_position(w, &p.x, &p.y);
  return p;
}

WindowManager::Result GtkWindowManager::setTitle(std::string_view title) {
  auto w = require();
  if (!w) return std::unexpected(w.error());
  const std::string text(title);
  // A header bar, when the window has one, shows the title instead of the window manager.
  GtkWidget* bar = gtk_window_get_titlebar(*w);
  if (bar != nullptr && GTK_IS_HEADER_BAR(bar)) {
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), text.c_str());
  }
  gtk_window_set_title(*w, text.c_str());
  return {};
}

std::optional<std::string> GtkWindowManager::title() {
  GtkWindow* w = window();
  if (w == nullptr) return std::nullopt;
  GtkWidget* bar = gtk_window_get_titlebar(w);
  if (bar != nullptr && GTK_IS_HEADER_BAR(bar)) {
    const char* t = gtk_header_bar_get_title(GTK_HEADER_BAR(bar));
    if (t != nullptr) return std::string(t);
  }
  const char* t = gtk_window_get_title(w);
  return std::string(t ? t : "");
}

WindowManager::Result GtkWindowManager::setPreventClose(bool prevent) {
  auto w = require();
  if (!w) return std::unexpected(w.error());
  preventClose_ = prevent;
  return {};
}

WindowManager::Result GtkWindowManager::destroy() {
  auto w = require();
  if (!w) return std::unexpected(w.error());
  GtkWidget* widget = GTK_WIDGET(*w);
  detach();
  gtk_widget_destroy(widget);
  return {};
}

void GtkWindowManager::addListener(WindowListener* listener) {
  window();  // start following the window's events
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) {
    listeners_.push_back(listener);
  }
}

void GtkWindowManager::removeListener(WindowListener* listener) {
  std::erase(listeners_, listener);
}

void GtkWindowManager::onDestroy(GtkWidget*, gpointer self) {
  static_cast<GtkWindowManager*>(self)->detach();
}

gboolean GtkWindowManager::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowManager*>(data);
  if (!self->preventClose_) return FALSE;
  self->notify([](WindowListener& l) { l.onWindowClose(); });
  return TRUE;
}

void GtkWindowManager::onActiveChanged(GObject* object, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWindowManager*>(data);
  if (gtk_window_is_active(GTK_WINDOW(object))) {
    self->notify([](WindowListener& l) { l.onWindowFocus(); });
  } else {
    self->notify([](WindowListener& l) { l.onWindowBlur(); });
  }
}

gboolean GtkWindowManager::onStateEvent(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkWindowManager*>(data);
  if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0) {
    self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (self->minimized_) {
      self->notify([](WindowListener& l) { l.onWindowMinimize(); });
    } else {
      self->notify([](WindowListener& l) { l.onWindowRestore(); });
    }
  }
  return FALSE;
}

void registerWindowManagerPlugin(uiengine::PluginRegistrar& registrar) {
  uiengine::View* view = registrar.view();
  std::function<GtkWindow*()> resolver;
  if (view != nullptr) {
    // Hold the view's GTK object weakly: the resolver may run after the view is gone.
    struct WeakView {
      explicit WeakView(GtkWidget* widget) { g_weak_ref_init(&ref, widget); }
      ~WeakView() { g_weak_ref_clear(&ref); }
      GWeakRef ref;
    };
    auto weak = std::make_shared<WeakView>(view->widget());
    resolver = [weak]() -> GtkWindow* {
      auto* widget = static_cast<GtkWidget*>(g_weak_ref_get(&weak->ref));
      if (widget == nullptr) return nullptr;
      GtkWidget* top = gtk_widget_get_toplevel(widget);
      g_object_unref(widget);
      return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    };
  }
  registrar.publish<WindowManager>(std::make_shared<GtkWindowManager>(std::move(resolver)));
}

}  // namespace tk::plugins
