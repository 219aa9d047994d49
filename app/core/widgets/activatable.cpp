#include "app/core/widgets/activatable.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace app::core::widgets {
namespace {

constexpr char kActivationKey[] = "vex-activation";

struct Activation {
  std::function<void()> activate;
  std::function<bool()> enabled;
};

Activation* activationOf(GtkWidget* widget) {
  return static_cast<Activation*>(g_object_get_data(G_OBJECT(widget), kActivationKey));
}

bool enabledNow(GtkWidget* widget) {
  const Activation* a = activationOf(widget);
  return a != nullptr && a->activate && (!a->enabled || a->enabled());
}

bool run(GtkWidget* widget) {
  if (!gtk_widget_is_sensitive(widget) || !gtk_widget_get_visible(widget)) return false;
  if (!enabledNow(widget)) return false;
  // The activation may replace the widget's page: it runs on a copy.
  const auto activate = activationOf(widget)->activate;
  activate();
  return true;
}

// The accessible's one action, named and described as GTK's buttons name theirs.
gint actionCount(AtkAction*) { return 1; }

gboolean doAction(AtkAction* action, gint i) {
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(action));
  return i == 0 && widget != nullptr && run(widget);
}

const gchar* actionName(AtkAction*, gint i) { return i == 0 ? "click" : nullptr; }

const gchar* actionLocalizedName(AtkAction*, gint i) {
  return i == 0 ? g_dpgettext2("gtk30", "Action name", "Click") : nullptr;
}

const gchar* actionDescription(AtkAction*, gint i) {
  return i == 0 ? g_dpgettext2("gtk30", "Action description", "Clicks the button") : nullptr;
}

void actionInit(gpointer iface, gpointer) {
  auto* a = static_cast<AtkActionIface*>(iface);
  a->get_n_actions = actionCount;
  a->do_action = doAction;
  a->get_name = actionName;
  a->get_localized_name = actionLocalizedName;
  a->get_description = actionDescription;
}

// A control that may not be activated now reads as a disabled button.
AtkStateSet* refStateSet(AtkObject* object) {
  auto* parent = ATK_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)));
  AtkStateSet* states = parent->ref_state_set(object);
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(object));
  if (widget != nullptr && !enabledNow(widget)) {
    atk_state_set_remove_state(states, ATK_STATE_ENABLED);
    atk_state_set_remove_state(states, ATK_STATE_SENSITIVE);
  }
  return states;
}

void accessibleClassInit(gpointer klass, gpointer) {
  ATK_OBJECT_CLASS(klass)->ref_state_set = refStateSet;
}

// An accessible type below `parent` (GTK's accessible of plain widgets or of containers) that
// implements the action.
GType registerAccessible(GType parent, const char* name) {
  GTypeQuery query;
  g_type_query(parent, &query);
  const GType type =
      g_type_register_static_simple(parent, name, query.class_size, accessibleClassInit,
                                    query.instance_size, nullptr, static_cast<GTypeFlags>(0));
  const GInterfaceInfo action{actionInit, nullptr, nullptr};
  g_type_add_interface_static(type, ATK_TYPE_ACTION, &action);
  return type;
}

GType drawnAccessibleType() {
  static const GType type =
      registerAccessible(GTK_TYPE_WIDGET_ACCESSIBLE, "VexActivatableAccessible");
  return type;
}

GType containerAccessibleType() {
  static const GType type =
      registerAccessible(GTK_TYPE_CONTAINER_ACCESSIBLE, "VexActivatableContainerAccessible");
  return type;
}

void drawnClassInit(gpointer klass, gpointer) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), drawnAccessibleType());
  gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(klass), ATK_ROLE_PUSH_BUTTON);
}

void containerClassInit(gpointer klass, gpointer) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), containerAccessibleType());
  gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(klass), ATK_ROLE_PUSH_BUTTON);
}

bool isActivationKey(const GdkEventKey& key) {
  if ((key.state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0) return false;
  switch (key.keyval) {
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
    case GDK_KEY_Return:
    case GDK_KEY_ISO_Enter:
    case GDK_KEY_KP_Enter:
      return true;
    default:
      return false;
  }
}

}  // namespace

Activatable::Activatable(ActivatableShape shape)
    : Glib::ExtraClassInit(shape == ActivatableShape::drawn ? drawnClassInit : containerClassInit) {
}

void setActivation(Gtk::Widget& widget, std::function<void()> activate,
                   std::function<bool()> enabled) {
  g_object_set_data_full(G_OBJECT(widget.gobj()), kActivationKey,
                         new Activation{std::move(activate), std::move(enabled)},
                         [](gpointer p) { delete static_cast<Activation*>(p); });
  widget.set_can_focus(true);
  widget.add_events(Gdk::KEY_PRESS_MASK | Gdk::FOCUS_CHANGE_MASK);
  widget.signal_key_press_event().connect(
      [&widget](GdkEventKey* key) {
        if (!isActivationKey(*key)) return false;
        run(widget.gobj());
        return true;
      },
      false);
  auto redraw = [&widget](GdkEventFocus*) {
    widget.queue_draw();
    return false;
  };
  widget.signal_focus_in_event().connect(redraw);
  widget.signal_focus_out_event().connect(redraw);
}

bool isActivatable(Gtk::Widget& widget) { return activationOf(widget.gobj()) != nullptr; }

bool activate(Gtk::Widget& widget) { return run(widget.gobj()); }

void drawFocusMark(Gtk::Widget& widget, const Cairo::RefPtr<Cairo::Context>& cr, double x, double y,
                   double width, double height, double radius) {
  if (!widget.has_visible_focus()) return;
  Gdk::RGBA color("#3f51b5");
  widget.get_style_context()->lookup_color("vex_primary", color);
  const double r = std::clamp(radius, 0.0, std::min(width, height) / 2);
  cr->save();
  cr->set_source_rgba(color.get_red(), color.get_green(), color.get_blue(), color.get_alpha());
  cr->set_line_width(2);
  cr->begin_new_sub_path();
  cr->arc(x + width - r, y + r, r, -M_PI / 2, 0);
  cr->arc(x + width - r, y + height - r, r, 0, M_PI / 2);
  cr->arc(x + r, y + height - r, r, M_PI / 2, M_PI);
  cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
  cr->stroke();
  cr->restore();
}

}  // namespace app::core::widgets
