#include "runner/my_application.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "toolkit/plugins/accent_color/accent_color.h"
#include "toolkit/plugins/gtk_integration/gtk_integration.h"
#include "toolkit/plugins/screen/screen.h"
#include "toolkit/plugins/sqlite/sqlite_library.h"
#include "toolkit/plugins/time_zone/time_zone.h"
#include "toolkit/plugins/tray/tray.h"
#include "toolkit/plugins/url_launcher/url_launcher.h"
#include "toolkit/plugins/window_manager/window_manager.h"
#include "toolkit/uiengine/project.h"
#include "toolkit/uiengine/view.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace {

constexpr const char* kApplicationId = "app.vexlane.com";
constexpr const char* kTitle = "Vexlane";
// The icon's name in the icon theme, as the desktop entry names it.
constexpr const char* kIconName = "app.vexlane.com";
constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 720;
constexpr char kCrashReportingPluginName[] = "crash_reporting";

// The crash-reporting client needs nothing from the runner: its registrar is fetched and released.
void registerCrashReportingPlugin(tk::uiengine::PluginRegistrar&) {}

struct NativePlugin {
  const char* name;
  void (*registerPlugin)(tk::uiengine::PluginRegistrar&);
};

// The native plug-ins, in the order they are registered.
constexpr NativePlugin kNativePlugins[] = {
    {tk::plugins::kAccentColorPluginName, tk::plugins::registerAccentColorPlugin},
    {tk::plugins::kTimeZonePluginName, tk::plugins::registerTimeZonePlugin},
    {tk::plugins::kGtkIntegrationPluginName, tk::plugins::registerGtkIntegrationPlugin},
    {tk::plugins::kScreenPluginName, tk::plugins::registerScreenPlugin},
    {kCrashReportingPluginName, registerCrashReportingPlugin},
    {tk::plugins::kSqlitePluginName, tk::plugins::registerSqlitePlugin},
    {tk::plugins::kTrayPluginName, tk::plugins::registerTrayPlugin},
    {tk::plugins::kUrlLauncherPluginName, tk::plugins::registerUrlLauncherPlugin},
    {tk::plugins::kWindowManagerPluginName, tk::plugins::registerWindowManagerPlugin},
};

void registerPlugins(tk::uiengine::PluginRegistry& registry) {
  for (const NativePlugin& plugin : kNativePlugins) {
    std::unique_ptr<tk::uiengine::PluginRegistrar> registrar =
        registry.registrarForPlugin(plugin.name);
    plugin.registerPlugin(*registrar);
  }
}

}  // namespace

struct _MyApplication {
  GtkApplication parent_instance;
  // Arguments after the program name, NULL-terminated; handed to the app as its entry arguments.
  char** entry_arguments;
};

G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

namespace {

// On X11 the header bar is kept only under GNOME Shell; other X11 window managers draw their own
// title bar. Wayland and other backends always get the header bar.
bool useHeaderBar(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_window_get_screen(window);
  if (GDK_IS_X11_SCREEN(screen)) {
    const gchar* wm = gdk_x11_screen_get_window_manager_name(screen);
    return wm != nullptr && std::strcmp(wm, "GNOME Shell") == 0;
  }
#else
  (void)window;
#endif
  return true;
}

// The theme icons of the program's own install under any prefix
// (<prefix>/lib/vexlane/desktop_runner next to <prefix>/share/icons) and of the build tree
// (data/icons beside the program), so that the window finds its icon without that prefix in
// XDG_DATA_DIRS.
void addOwnIconFolders() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return;
  const std::filesystem::path dir = program.parent_path();
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  for (const auto& folder : {dir / "../../share/icons", dir / "data/icons"}) {
    if (std::filesystem::is_directory(folder / "hicolor", error)) {
      gtk_icon_theme_append_search_path(theme, folder.lexically_normal().c_str());
    }
  }
}

}  // namespace

static void my_application_activate(GApplication* application) {
  // A later launch forwards its activation here: bring the existing window forward rather than
  // building a second window with a second app in it.
  if (GtkWindow* existing = gtk_application_get_active_window(GTK_APPLICATION(application))) {
    gtk_window_present(existing);
    return;
  }

  MyApplication* self = MY_APPLICATION(application);
  // The class half of WM_CLASS: GTK's initialisation sets it from the program's name with a
  // capital first letter; the desktop entry's StartupWMClass names it as the application id.
  gdk_set_program_class(kApplicationId);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));
  // The icon comes from the icon theme by name (the hicolor icons of the install or the build).
  addOwnIconFolders();
  gtk_window_set_icon_name(window, kIconName);

  if (useHeaderBar(window)) {
    GtkHeaderBar* header = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_widget_show(GTK_WIDGET(header));
    gtk_header_bar_set_title(header, kTitle);
    gtk_header_bar_set_show_close_button(header, TRUE);
    gtk_window_set_titlebar(window, GTK_WIDGET(header));
  } else {
    gtk_window_set_title(window, kTitle);
  }

  gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);
  gtk_widget_show(GTK_WIDGET(window));

  // The runner's reference to the project ends with this scope, also when a step throws; the
  // view keeps its own.
  std::shared_ptr<tk::uiengine::Project> project = tk::uiengine::Project::createDefault();
  project->setEntryArguments(self->entry_arguments);

  // The view starts the app from the main loop, after the plug-ins below are registered.
  tk::uiengine::View* view = tk::uiengine::View::create(project);
  gtk_widget_show(view->widget());
  gtk_container_add(GTK_CONTAINER(window), view->widget());

  registerPlugins(view->plugins());

  gtk_widget_hide(GTK_WIDGET(window));
  gtk_widget_grab_focus(view->widget());
}

namespace {

constexpr const char* kUsage =
    "Usage: desktop_runner [OPTION]\n"
    "Starts the Vexlane desktop program, or brings its window forward when it already runs.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n";

// The options the runner answers itself, without starting the app: the first one given counts.
// Returns false when there is none.
bool answerOwnOption(char** arguments) {
  for (char** it = arguments; it != nullptr && *it != nullptr; ++it) {
    if (std::strcmp(*it, "--help") == 0 || std::strcmp(*it, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return true;
    }
    if (std::strcmp(*it, "--version") == 0) {
      std::printf("%s %s\n", kTitle, VEX_APP_VERSION);
      return true;
    }
  }
  return false;
}

}  // namespace

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                  int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  if (answerOwnOption(*arguments + 1)) {
    *exit_status = 0;
    return TRUE;
  }
  g_strfreev(self->entry_arguments);
  self->entry_arguments = g_strdupv(*arguments + 1);

  g_autoptr(GError) error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }
  g_application_activate(application);
  *exit_status = 0;
  return TRUE;
}

static void my_application_startup(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  g_clear_pointer(&self->entry_arguments, g_strfreev);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
}

static void my_application_init(MyApplication*) {}

MyApplication* my_application_new() {
  // The window's class (WM_CLASS), the tray item's id and the desktop entry's StartupWMClass are
  // the application id, so the desktop matches the window to its entry and icon.
  g_set_prgname(kApplicationId);
  g_set_application_name(kTitle);
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", kApplicationId,
                                     "flags", G_APPLICATION_DEFAULT_FLAGS, nullptr));
}
