#include "toolkit/plugins/accent_color/gtk_accent_color.h"

#include "toolkit/uiengine/plugin_registry.h"

namespace tk::plugins {

GtkAccentColor::GtkAccentColor() : settings_(gtk_settings_get_default()) {
  if (settings_ == nullptr) return;
  g_object_ref(settings_);
  auto changed = +[](GObject*, GParamSpec*, gpointer self) {
    static_cast<GtkAccentColor*>(self)->listeners_.notify();
  };
  themeHandler_ = g_signal_connect(settings_, "notify::gtk-theme-name", G_CALLBACK(changed), this);
  preferDarkHandler_ = g_signal_connect(settings_, "notify::gtk-application-prefer-dark-theme",
                                        G_CALLBACK(changed), this);
}

GtkAccentColor::~GtkAccentColor() {
  if (settings_ == nullptr) return;
  g_signal_handler_disconnect(settings_, themeHandler_);
  g_signal_handler_disconnect(settings_, preferDarkHandler_);
  g_object_unref(settings_);
}

std::optional<Rgba> GtkAccentColor::accentColor() {
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) return std::nullopt;
  // A style context for a plain window on the default screen sees the theme's named colours and
  // every provider added for the screen.
  GtkWidgetPath* path = gtk_widget_path_new();
  gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
  GtkStyleContext* context = gtk_style_context_new();
  gtk_style_context_set_path(context, path);
  gtk_style_context_set_screen(context, screen);
  GdkRGBA color;
  const bool found = gtk_style_context_lookup_color(context, "theme_selected_bg_color", &color);
  g_object_unref(context);
  gtk_widget_path_unref(path);
  if (!found) return std::nullopt;
  return Rgba{color.red, color.green, color.blue, color.alpha};
}

Listeners::Handle GtkAccentColor::addChangeListener(std::function<void()> callback) {
  return listeners_.add(std::move(callback));
}

void GtkAccentColor::removeChangeListener(Listeners::Handle handle) { listeners_.remove(handle); }

void registerAccentColorPlugin(uiengine::PluginRegistrar& registrar) {
  registrar.publish<AccentColorSource>(std::make_shared<GtkAccentColor>());
}

}  // namespace tk::plugins
