#include "app/core/navigation/nested_app_bar.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>

#include "app/core/widgets/icon_button.h"

namespace app::core::navigation {
namespace {

constexpr int kToolbarHeight = 56;

// An icon button named for screen readers with the toolkit's own label of the control.
Gtk::Button* iconButton(const char* icon, const char* name, const char* toolkitLabel) {
  auto* button = widgets::iconButton(icon, g_dgettext("gtk30", toolkitLabel), Gtk::ICON_SIZE_BUTTON,
                                     widgets::IconLabel::nameOnly);
  button->set_name(name);
  button->set_size_request(kToolbarHeight - 8, kToolbarHeight - 8);
  button->set_valign(Gtk::ALIGN_CENTER);
  button->show_all();
  return button;
}

}  // namespace

NestedAppBar::NestedAppBar(PageContext context, NestedAppBarOptions options)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4),
      context_(context),
      options_(std::move(options)),
      title_(options_.title) {
  set_name("nested-app-bar");
  get_style_context()->add_class("vex-app-bar");
  set_size_request(-1, kToolbarHeight);
  set_border_width(4);
  title_.set_name("nested-app-bar-title");
  title_.set_markup("<b>" + Glib::Markup::escape_text(options_.title) + "</b>");
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  pack_start(leadingSlot_, Gtk::PACK_SHRINK);
  if (options_.centerTitle.value_or(false)) {
    set_center_widget(title_);
  } else {
    title_.set_xalign(0);
    pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
  }
  pack_end(actionsSlot_, Gtk::PACK_SHRINK);
  spacer_.set_size_request(kToolbarHeight, -1);
  spacer_.set_no_show_all(true);
  actionsSlot_.pack_start(spacer_, Gtk::PACK_SHRINK);
  for (auto* action : options_.actions) actionsSlot_.pack_start(*action, Gtk::PACK_SHRINK);
  setForceElevated(options_.forceElevated);
  if (context_.scaffoldKey != nullptr) {
    keyConnection_ = context_.scaffoldKey->signalChanged().connect([this] { update(); });
  }
  update();
  show_all();
}

NestedAppBar::~NestedAppBar() { keyConnection_.disconnect(); }

void NestedAppBar::setForceElevated(bool elevated) {
  options_.forceElevated = elevated;
  auto style = get_style_context();
  if (elevated) {
    style->add_class("elevated");
  } else {
    style->remove_class("elevated");
  }
}

void NestedAppBar::update() {
  ScaffoldDrawer* scaffold =
      context_.scaffoldKey != nullptr ? context_.scaffoldKey->currentState() : nullptr;
  Leading wanted = Leading::none;
  if (scaffold != nullptr && scaffold->hasDrawer()) {
    wanted = Leading::drawerButton;
  } else if (context_.canGoBack && context_.router != nullptr) {
    wanted = Leading::backButton;
  }
  if (wanted != leading_ || (leadingButton_ == nullptr && wanted != Leading::none)) {
    leading_ = wanted;
    for (auto* child : leadingSlot_.get_children()) leadingSlot_.remove(*child);
    leadingButton_ = nullptr;
    Gtk::Button* button = nullptr;
    if (wanted == Leading::drawerButton) {
      button = iconButton("open-menu-symbolic", "drawer-button", "Menu");
      button->signal_clicked().connect([this] {
        if (auto* s = context_.scaffoldKey->currentState()) s->openDrawer();
      });
    } else if (wanted == Leading::backButton) {
      const bool rtl = get_direction() == Gtk::TEXT_DIR_RTL;
      button = iconButton(rtl ? "go-next-symbolic" : "go-previous-symbolic", "back-button", "Back");
      // Popping removes this page, so it runs after the click.
      button->signal_clicked().connect([this] {
        Glib::signal_idle().connect_once(
            sigc::track_obj([router = context_.router] { router->pop(); }, *this));
      });
    }
    if (button != nullptr) {
      leadingSlot_.pack_start(*button, Gtk::PACK_SHRINK);
      leadingButton_ = button;
    }
  }
  // The empty box that balances the leading button when there are no actions.
  spacer_.set_visible(options_.reserveLeadingSpace && leading_ != Leading::none &&
                      options_.actions.empty());
}

bool NestedAppBar::activateLeading() {
  auto* button = dynamic_cast<Gtk::Button*>(leadingButton_);
  if (button == nullptr) return false;
  button->clicked();
  return true;
}

}  // namespace app::core::navigation
