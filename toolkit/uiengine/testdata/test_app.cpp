// A stand-in app for tests. Its entry point writes what it received (entry arguments, registered
// plug-in names, whether the view sits in a window) as one JSON line into a label it shows in the
// view, and into the file named by "--record=PATH" when given. With "--quit" it destroys the main
// window right after; with "--quit-on-activate" it waits for the next activation of the running
// application, appends the number of windows and whether the main window is visible to the
// record, and then destroys the window.
#include <fstream>
#include <string>

#include <gtkmm/label.h>
#include <nlohmann/json.hpp>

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
  bool quit = false;
  bool quitOnActivate = false;
  for (const std::string& arg : host->entryArguments()) {
    if (arg.rfind("--record=", 0) == 0) recordPath = arg.substr(9);
    if (arg == "--quit") quit = true;
    if (arg == "--quit-on-activate") quitOnActivate = true;
  }
  GtkWidget* top = gtk_widget_get_toplevel(host->view().widget());
  mainWindow = GTK_IS_WINDOW(top) ? top : nullptr;
  nlohmann::json line = {{"arguments", host->entryArguments()},
                         {"plugins", host->registry().pluginNames()},
                         {"in_window", mainWindow != nullptr},
                         {"window_visible", mainWindow != nullptr && gtk_widget_get_visible(top)}};
  auto* label = Gtk::manage(new Gtk::Label(line.dump()));
  host->view().setContent(*label);
  append(line);
  if (quit) destroyWindowSoon();
  if (quitOnActivate) {
    if (GApplication* app = g_application_get_default()) {
      g_signal_connect(app, "activate", G_CALLBACK(onActivate), nullptr);
    }
  }
}
