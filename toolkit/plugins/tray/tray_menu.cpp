#include "toolkit/plugins/tray/tray_menu.h"

namespace tk::plugins {
namespace {

struct ItemData {
  std::function<void()> onClick;
  bool checked = false;
  bool isCheckbox = false;
  bool restoring = false;
};

void onActivate(GtkMenuItem* widget, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (item->restoring) return;
  if (item->isCheckbox) {
    // Put the mark back to what the app said; the app answers a click with a new menu.
    item->restoring = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item->checked);
    item->restoring = false;
  }
  if (item->onClick) {
    // Keep the action alive even if it replaces the menu (and so destroys this item).
    auto action = item->onClick;
    action();
  }
}

GtkWidget* labelledItem(const TrayMenuItem& item, const IconResolver& iconFile) {
  if (item.kind == TrayMenuItem::Kind::kCheckbox) {
    return gtk_check_menu_item_new_with_label(item.label.c_str());
  }
  std::optional<std::filesystem::path> file;
  if (item.icon && iconFile) file = iconFile(*item.icon);
  if (!file) return gtk_menu_item_new_with_label(item.label.c_str());
  // The status-notifier menu exports only image menu items' pictures.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* widget = gtk_image_menu_item_new_with_label(item.label.c_str());
  GtkWidget* image = gtk_image_new_from_file(file->c_str());
  gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget), image);
  gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return widget;
}

}  // namespace

GtkWidget* buildTrayMenu(const std::vector<TrayMenuItem>& items, const IconResolver& iconFile) {
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (const TrayMenuItem& item : items) {
    GtkWidget* widget = nullptr;
    if (item.kind == TrayMenuItem::Kind::kSeparator) {
      widget = gtk_separator_menu_item_new();
      gtk_widget_set_sensitive(widget, FALSE);
    } else {
      widget = labelledItem(item, iconFile);
      auto* data = new ItemData{item.onClick, item.checked,
                                item.kind == TrayMenuItem::Kind::kCheckbox, false};
      if (data->isCheckbox) {
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      }
      gtk_widget_set_sensitive(widget, !item.disabled);
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(onActivate), data,
          [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags(0));
    }
    if (item.key) {
      g_object_set_data_full(G_OBJECT(widget), "tk-tray-key", g_strdup(item.key->c_str()), g_free);
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  return menu;
}

}  // namespace tk::plugins
