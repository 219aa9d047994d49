#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <memory>

#include "toolkit/plugins/tray/tray.h"
#include "toolkit/plugins/tray/tray_menu.h"
#include "toolkit/uiengine/plugin_registry.h"
#include "toolkit/uiengine/project.h"
#include "toolkit/uiengine/view.h"

namespace tk::plugins {
namespace {

// The tray on a status-notifier host. The host shows the menu itself when the icon is clicked and
// reports no presses to the program, so listeners registered here are kept but never called.
class AppIndicatorTray : public Tray {
 public:
  AppIndicatorTray(std::string id, std::string title, IconResolver assets)
      : id_(std::move(id)), title_(std::move(title)), assets_(assets) {}

  ~AppIndicatorTray() override { (void)destroy(); }

  Result setIcon(std::string_view assetKey) override {
    auto file = assets_(std::string(assetKey));
    if (!file) return std::unexpected("no tray icon asset [" + std::string(assetKey) + "]");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*file, ec)) {
      return std::unexpected("tray icon file [" + file->string() + "] does not exist");
    }
    ensureIndicator();
    // The indicator takes a file path where it takes an icon name.
    app_indicator_set_icon_full(indicator_, file->c_str(), "");
    return {};
  }

  Result setContextMenu(std::vector<TrayMenuItem> items) override {
    ensureIndicator();
    GtkWidget* menu = buildTrayMenu(items, assets_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    replaceMenu(menu);
    return {};
  }

  Result popUpContextMenu() override {
    if (menu_ == nullptr) return std::unexpected("the tray has no menu");
    gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr);
    return {};
  }

  Result destroy() override {
    if (indicator_ != nullptr) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_clear_object(&indicator_);
    }
    replaceMenu(nullptr);
    return {};
  }

  void addListener(TrayListener* listener) override {
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) {
      listeners_.push_back(listener);
    }
  }
  void removeListener(TrayListener* listener) override { std::erase(listeners_, listener); }

 private:
  void ensureIndicator() {
    if (indicator_ != nullptr) return;
    indicator_ = app_indicator_new(id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, title_.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    if (menu_ == nullptr) {
      // The host shows no icon without a menu.
      GtkWidget* menu = buildTrayMenu({}, assets_);
      app_indicator_set_menu(indicator_, GTK_MENU(menu));
      replaceMenu(menu);
    } else {
      app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    }
  }

  void replaceMenu(GtkWidget* menu) {
    if (menu_ != nullptr) {
      // An item's action may be what replaced the menu: let GTK finish with the old one first.
      GtkWidget* old = menu_;
      g_idle_add(
          [](gpointer m) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(m));
            g_object_unref(m);
            return G_SOURCE_REMOVE;
          },
          old);
    }
    menu_ = menu;
  }

  std::string id_;
  std::string title_;
  IconResolver assets_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<TrayListener*> listeners_;
};

}  // namespace

void registerTrayPlugin(uiengine::PluginRegistrar& registrar) {
  IconResolver assets;
  if (uiengine::View* view = registrar.view()) {
    std::shared_ptr<const uiengine::Project> project = view->sharedProject();
    assets = [project](const std::string& key) { return project->assetPath(key); };
  } else {
    assets = [](const std::string&) { return std::optional<std::filesystem::path>(); };
  }
  // The item's id is the program's name, its title the application's display name.
  const char* program = g_get_prgname();
  const char* title = g_get_application_name();
  registrar.publish<Tray>(std::make_shared<AppIndicatorTray>(
      program ? program : "tray", title ? title : (program ? program : "tray"), std::move(assets)));
}

}  // namespace tk::plugins
