// Control of the app's main window: showing, hiding, focusing, sizing, placing, titling, and
// turning the close button into a request the app answers. Published by the window-manager
// plug-in. Every operation answers an error once the window is gone. Main thread only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/plugins/geometry.h"

namespace tk::uiengine {
class PluginRegistrar;
}

namespace tk::plugins {

inline constexpr char kWindowManagerPluginName[] = "window_manager";

class WindowListener {
 public:
  virtual ~WindowListener() = default;
  // The user asked to close the window while closing is prevented; the window stays.
  virtual void onWindowClose() {}
  virtual void onWindowFocus() {}
  virtual void onWindowBlur() {}
  virtual void onWindowMinimize() {}
  virtual void onWindowRestore() {}
};

class WindowManager {
 public:
  using Result = std::expected<void, std::string>;
  virtual ~WindowManager() = default;

  // Checks that the main window exists; the other operations need it too.
  virtual Result initialize() = 0;
  // Shows the window, restoring it first when it is minimised; does not ask for the focus.
  virtual Result show() = 0;
  virtual Result hide() = 0;
  // Raises the window and gives it the keyboard focus.
  virtual Result focus() = 0;
  virtual bool isVisible() = 0;
  virtual bool isMinimized() = 0;
  virtual bool isFocused() = 0;

  virtual Result setSize(Size size) = 0;
  virtual std::optional<Size> size() = 0;
  // The window can not be made smaller than this, by the user or by setSize.
  virtual Result setMinimumSize(Size size) = 0;
  virtual Result setPosition(Point position) = 0;
  virtual std::optional<Point> position() = 0;
  virtual Result setTitle(std::string_view title) = 0;
  virtual std::optional<std::string> title() = 0;

  // While prevented, the close button (and the window manager's close) only notifies listeners.
  virtual Result setPreventClose(bool prevent) = 0;
  virtual bool isPreventClose() = 0;
  // Destroys the window, which ends the program once it was the last one.
  virtual Result destroy() = 0;

  virtual void addListener(WindowListener* listener) = 0;
  virtual void removeListener(WindowListener* listener) = 0;
};

// Publishes the window manager for the toplevel window of the registrar's view.
void registerWindowManagerPlugin(uiengine::PluginRegistrar& registrar);

}  // namespace tk::plugins
