// The desktop's accent colour: the colour the GTK theme uses for selections, from which the app
// derives its light and dark colour schemes. Published by the accent-colour plug-in.
#pragma once

#include <functional>
#include <optional>

#include "toolkit/plugins/listeners.h"

namespace tk::uiengine {
class PluginRegistrar;
}

namespace tk::plugins {

inline constexpr char kAccentColorPluginName[] = "accent_color";

struct Rgba {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

class AccentColorSource {
 public:
  virtual ~AccentColorSource() = default;
  // The theme's accent colour, or nothing when the theme defines none.
  virtual std::optional<Rgba> accentColor() = 0;
  // Called after the desktop theme changed (the colour may differ).
  virtual Listeners::Handle addChangeListener(std::function<void()> callback) = 0;
  virtual void removeChangeListener(Listeners::Handle handle) = 0;
};

// Publishes the GTK implementation of AccentColorSource.
void registerAccentColorPlugin(uiengine::PluginRegistrar& registrar);

}  // namespace tk::plugins
