// The contract between the user-interface engine and the app library it loads.
//
// The app library exports one C function, `vexlane_app_main`. The engine calls it exactly once, on
// the main thread, from the GTK main loop after the view has been created and the native plug-ins
// have been registered. The function must return promptly: it builds the app's first widgets into
// the view and schedules the rest of its start-up on the main loop. It must not let an exception
// escape. The host pointer stays valid until the view is destroyed (when the main window goes).
#pragma once

#include <string>
#include <vector>

namespace tk::uiengine {

class View;
class Project;
class PluginRegistry;

// What the engine hands to the app's entry point.
class AppHost {
 public:
  virtual ~AppHost() = default;
  // The GTK widget the app draws into; its toplevel is the main window.
  virtual View& view() = 0;
  // The native plug-ins' published interfaces.
  virtual PluginRegistry& registry() = 0;
  virtual const Project& project() const = 0;
  // The runner's command-line arguments after the program name, in order.
  virtual const std::vector<std::string>& entryArguments() const = 0;
};

// The exported name of the entry point.
inline constexpr char kAppEntrySymbol[] = "vexlane_app_main";

using AppEntryFunction = void (*)(AppHost* host);

}  // namespace tk::uiengine

extern "C" {
// Implemented by the app library.
void vexlane_app_main(tk::uiengine::AppHost* host);
}
