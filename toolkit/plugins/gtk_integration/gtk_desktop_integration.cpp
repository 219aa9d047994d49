#include <gtk/gtk.h>

#include <algorithm>
#include <memory>

#include "toolkit/plugins/gtk_integration/gtk_integration.h"
#include "toolkit/uiengine/plugin_registry.h"

namespace tk::plugins {
namespace {

constexpr char kInterfaceSchema[] = "org.gnome.desktop.interface";

bool endsWithNoCase(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  return std::equal(tail.begin(), tail.end(), text.end() - tail.size(),
                    [](char a, char b) { return g_ascii_tolower(a) == g_ascii_tolower(b); });
}

class GtkDesktopIntegration : public DesktopIntegration {
 public:
  GtkDesktopIntegration() : settings_(gtk_settings_get_default()) {
    if (settings_ != nullptr) {
      g_object_ref(settings_);
      for (const char* signal :
           {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"}) {
        handlers_.push_back(g_signal_connect(settings_, signal, G_CALLBACK(onChanged), this));
      }
    }
    // The desktop's colour scheme lives in GSettings when the schema is installed.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE) : nullptr;
    if (schema != nullptr) {
      if (g_settings_schema_has_key(schema, "color-scheme")) {
        interface_ = g_settings_new(kInterfaceSchema);
        schemeHandler_ = g_signal_connect(interface_, "changed::color-scheme",
                                          G_CALLBACK(onSchemeChanged), this);
      }
      g_settings_schema_unref(schema);
    }
  }

  ~GtkDesktopIntegration() override {
    for (gulong h : handlers_) g_signal_handler_disconnect(settings_, h);
    if (settings_ != nullptr) g_object_unref(settings_);
    if (interface_ != nullptr) {
      g_signal_handler_disconnect(interface_, schemeHandler_);
      g_object_unref(interface_);
    }
  }

  Brightness brightness() override {
    gchar* theme = nullptr;
    gboolean preferDark = FALSE;
    if (settings_ != nullptr) {
      g_object_get(settings_, "gtk-theme-name", &theme, "gtk-application-prefer-dark-theme",
                   &preferDark, nullptr);
    }
    gchar* scheme = interface_ ? g_settings_get_string(interface_, "color-scheme") : nullptr;
    Brightness b = brightnessFrom(theme ? theme : "", preferDark, scheme ? scheme : "");
    g_free(theme);
    g_free(scheme);
    return b;
  }

  Listeners::Handle addBrightnessListener(std::function<void()> callback) override {
    return listeners_.add(std::move(callback));
  }
  void removeBrightnessListener(Listeners::Handle handle) override { listeners_.remove(handle); }

  void readClipboardText(std::function<void(std::optional<std::string>)> done) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    auto* pending = new std::function<void(std::optional<std::string>)>(std::move(done));
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<std::function<void(std::optional<std::string>)>> callback(
              static_cast<std::function<void(std::optional<std::string>)>*>(data));
          (*callback)(text ? std::optional<std::string>(text) : std::nullopt);
        },
        pending);
  }

  void setClipboardText(std::string_view text) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  }

 private:
  static void onChanged(GObject*, GParamSpec*, gpointer self) {
    static_cast<GtkDesktopIntegration*>(self)->listeners_.notify();
  }
  static void onSchemeChanged(GSettings*, gchar*, gpointer self) {
    static_cast<GtkDesktopIntegration*>(self)->listeners_.notify();
  }

  GtkSettings* settings_ = nullptr;
  std::vector<gulong> handlers_;
  GSettings* interface_ = nullptr;
  gulong schemeHandler_ = 0;
  Listeners listeners_;
};

}  // namespace

Brightness brightnessFrom(std::string_view themeName, bool preferDarkTheme,
                          std::string_view colorScheme) {
  if (colorScheme == "prefer-dark" || preferDarkTheme) return Brightness::kDark;
  if (endsWithNoCase(themeName, "-dark") || endsWithNoCase(themeName, ":dark")) {
    return Brightness::kDark;
  }
  return Brightness::kLight;
}

void registerGtkIntegrationPlugin(uiengine::PluginRegistrar& registrar) {
  registrar.publish<DesktopIntegration>(std::make_shared<GtkDesktopIntegration>());
}

}  // namespace tk::plugins
