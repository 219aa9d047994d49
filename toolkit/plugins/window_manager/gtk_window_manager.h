// WindowManager over one GtkWindow, found on first use through a resolver (the view's toplevel,
// since the window may not exist yet when the plug-in registers). The manager keeps a weak
// reference: once GTK destroys the window every operation answers "no window".
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <vector>

#include "toolkit/plugins/window_manager/window_manager.h"

namespace tk::plugins {

class GtkWindowManager : public WindowManager {
 public:
  explicit GtkWindowManager(std::function<GtkWindow*()> resolver);
  ~GtkWindowManager() override;

  Result initialize() override;
  Result show() override;
  Result hide() override;
  Result focus() override;
  bool isVisible() override;
  bool isMinimized() override;
  bool isFocused() override;
  Result setSize(Size size) override;
  std::optional<Size> size() override;
  Result setMinimumSize(Size size) override;
  Result setPosition(Point position) override;
  std::optional<Point> position() override;
  Result setTitle(std::string_view title) override;
  std::optional<std::string> title() override;
  Result setPreventClose(bool prevent) override;
  bool isPreventClose() override { return preventClose_; }
  Result destroy() override;
  void addListener(WindowListener* listener) override;
  void removeListener(WindowListener* listener) override;

 private:
  GtkWindow* window();
  std::expected<GtkWindow*, std::string> require();
  void detach();
  template <class F>
  void notify(F&& f);

  static void onDestroy(GtkWidget*, gpointer self);
  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static void onActiveChanged(GObject*, GParamSpec*, gpointer self);
  static gboolean onStateEvent(GtkWidget*, GdkEventWindowState* event, gpointer self);

  std::function<GtkWindow*()> resolver_;
  GtkWindow* window_ = nullptr;  // weak
  bool preventClose_ = false;
  bool minimized_ = false;
  std::vector<WindowListener*> listeners_;
};

}  // namespace tk::plugins
