// The desktop program's GTK application: unique per id on the session bus, it builds the main
// window, hosts the app's view and registers the native plug-ins, then leaves the window hidden
// until the app shows it.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

// Creates the application with the id "app.vexlane.com" and no flags; its display name is
// "Vexlane".
MyApplication* my_application_new();

G_END_DECLS
