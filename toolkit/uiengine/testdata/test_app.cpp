// A stand-in app for tests. Its entry point writes what it received (entry arguments, registered
// plug-in names, the window it sits in) as one JSON line into a label it shows in the view, and
// into the file named by the environment variable VEX_TEST_APP_RECORD when set. With
// VEX_TEST_APP_MODE=quit it destroys the main window right after; with "quit-on-activate" it waits
// for the next activation of the running application, appends the number of windows and whether
// the main window is visible to the record, and then destroys the window.
#include <gtkmm/label.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "toolkit/plugins/accent_color/accent_color.h"
#include "toolkit/plugins/gtk_integration/gtk_integration.h"
#include "toolkit/plugins/screen/screen.h"
#include "toolkit/plugins/sqlite/sqlite_library.h"
#include "toolkit/plugins/time_zone/time_zone.h"
#include "toolkit/plugins/tray/tray.h"
#include "toolkit/plugins/url_launcher/url_launcher.h"
#include "toolkit/plugins/window_manager/window_manager.h"
#include "toolkit/uiengine/app_entry.h"
#include "toolkit/uiengine/view.h"

namespace {

std::string recordPath;
GtkWidget* mainWindow = nullptr;

void append(const nlohmann::json& line) {
  if (recordPath.empty()) return;
  std::ofstream out(recordPath, std::ios::app);
  out << line.dump() << "\n";
}

void destroyWindowSoon() {
  g_idle_add(
      [](gpointer) -> gboolean {
        if (mainWindow != nullptr) gtk_widget_destroy(mainWindow);
        mainWindow = nullptr;
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void onActivate(GApplication* application, gpointer) {
  GList* windows = gtk_application_get_windows(GTK_APPLICATION(application));
  append({{"activated", true},
          {"windows", g_list_length(windows)},
          {"visible", mainWindow != nullptr && gtk_widget_get_visible(mainWindow)}});
  destroyWindowSoon();
}

}  // namespace

extern "C" void vexlane_app_main(tk::uiengine::AppHost* host) {
  const char* record = std::getenv("VEX_TEST_APP_RECORD");
  const std::string mode = std::getenv("VEX_TEST_APP_MODE") ? std::getenv("VEX_TEST_APP_MODE") : "";
  if (record != nullptr) recordPath = record;
  const bool quit = mode == "quit";
  const bool quitOnActivate = mode == "quit-on-activate";
  GtkWidget* top = gtk_widget_get_toplevel(host->view().widget());
  mainWindow = GTK_IS_WINDOW(top) ? top : nullptr;
  nlohmann::json line = {
      {"arguments", host->entryArguments()},
      {"plugins", host->registry().pluginNames()},
      {"in_window", mainWindow != nullptr},
      {"window_visible", mainWindow != nullptr && gtk_widget_get_visible(top)},
      {"view_focused", gtk_widget_has_focus(host->view().widget()) ||
                           (mainWindow != nullptr && gtk_window_get_focus(GTK_WINDOW(mainWindow)) ==
                                                         host->view().widget())}};
  // Which plug-in interfaces this library finds in the registry, by the plug-in that published
  // them.
  const auto& registry = host->registry();
  line["services"] = {
      {"accent_color", registry.publisherOf<tk::plugins::AccentColorSource>()},
      {"time_zone", registry.publisherOf<tk::plugins::TimeZoneSource>()},
      {"gtk_integration", registry.publisherOf<tk::plugins::DesktopIntegration>()},
      {"screen", registry.publisherOf<tk::plugins::ScreenQuery>()},
      {"sqlite", registry.publisherOf<tk::plugins::SqliteLibrary>()},
      {"tray", registry.publisherOf<tk::plugins::Tray>()},
      {"url_launcher", registry.publisherOf<tk::plugins::UrlLauncher>()},
      {"window_manager", registry.publisherOf<tk::plugins::WindowManager>()},
  };
  if (auto windows = registry.find<tk::plugins::WindowManager>()) {
    line["window_manager_sees_window"] = windows->initialize().has_value();
  }
  if (mainWindow != nullptr) {
    GtkWidget* bar = gtk_window_get_titlebar(GTK_WINDOW(mainWindow));
    const char* title = gtk_window_get_title(GTK_WINDOW(mainWindow));
    line["title"] = title ? title : "";
    line["header_bar"] = bar != nullptr && GTK_IS_HEADER_BAR(bar);
    if (bar != nullptr && GTK_IS_HEADER_BAR(bar)) {
      const char* barTitle = gtk_header_bar_get_title(GTK_HEADER_BAR(bar));
      line["header_bar_title"] = barTitle ? barTitle : "";
    }
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(GTK_WINDOW(mainWindow), &width, &height);
    line["default_size"] = {width, height};
  }
  auto* label = Gtk::manage(new Gtk::Label(line.dump()));
  host->view().setContent(*label);
  append(line);
  if (quit) destroyWindowSoon();
  if (quitOnActivate) {
    if (GApplication* app = g_application_get_default()) {
      g_signal_connect_after(app, "activate", G_CALLBACK(onActivate), nullptr);
    }
  }
}
