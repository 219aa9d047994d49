// What the app needs from the GTK desktop besides drawing: its light or dark appearance and the
// clipboard's text. Published by the GTK-integration plug-in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/plugins/listeners.h"

namespace tk::uiengine {
class PluginRegistrar;
}

namespace tk::plugins {

inline constexpr char kGtkIntegrationPluginName[] = "gtk_integration";

enum class Brightness { kLight, kDark };

class DesktopIntegration {
 public:
  virtual ~DesktopIntegration() = default;
  // The desktop's appearance at this moment.
  virtual Brightness brightness() = 0;
  // Called after the appearance may have changed.
  virtual Listeners::Handle addBrightnessListener(std::function<void()> callback) = 0;
  virtual void removeBrightnessListener(Listeners::Handle handle) = 0;
  // Reads the clipboard's plain text; the callback receives nothing when it holds no text. The
  // callback runs later on the main loop.
  virtual void readClipboardText(std::function<void(std::optional<std::string>)> done) = 0;
  virtual void setClipboardText(std::string_view text) = 0;
};

// The appearance the desktop's settings describe: dark when the desktop's colour scheme is
// "prefer-dark", when GTK is asked to prefer a dark theme, or when the theme's name ends in
// "-dark" or ":dark" (any case); light otherwise.
Brightness brightnessFrom(std::string_view themeName, bool preferDarkTheme,
                          std::string_view colorScheme);

// Publishes the GTK implementation of DesktopIntegration.
void registerGtkIntegrationPlugin(uiengine::PluginRegistrar& registrar);

}  // namespace tk::plugins
