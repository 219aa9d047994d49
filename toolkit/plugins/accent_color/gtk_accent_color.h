// AccentColorSource read from the GTK theme's named colour "theme_selected_bg_color".
#pragma once

#include <gtk/gtk.h>

#include "toolkit/plugins/accent_color/accent_color.h"

namespace tk::plugins {

class GtkAccentColor : public AccentColorSource {
 public:
  GtkAccentColor();
  ~GtkAccentColor() override;

  std::optional<Rgba> accentColor() override;
  Listeners::Handle addChangeListener(std::function<void()> callback) override;
  void removeChangeListener(Listeners::Handle handle) override;

 private:
  GtkSettings* settings_ = nullptr;
  gulong themeHandler_ = 0;
  gulong preferDarkHandler_ = 0;
  Listeners listeners_;
};

}  // namespace tk::plugins
