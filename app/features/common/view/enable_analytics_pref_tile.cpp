/*
 * Shows the analytics controller's state in a switch and lets a click reverse it. A click reaches
 * the state-set handler, which calls `toggle`; that changes the controller, and `show` then copies
 * the resulting state back into the switch. `syncing_` marks this copying, so that the handler can
 * tell it from a click.
 */
#include "app/features/common/view/enable_analytics_pref_tile.h"

#include <exception>

namespace app::features::common {

using core::analytics::AnalyticsController;

EnableAnalyticsPrefTile::EnableAnalyticsPrefTile(AnalyticsController& analytics, TileTexts texts)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 16),
      analytics_(analytics),
      texts_(texts),
      icon_("dialog-warning-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR) {
  get_style_context()->add_class("vex-list-tile");
  property_margin() = 4;
  title_.set_xalign(0);
  subtitle_.set_xalign(0);
  subtitle_.set_line_wrap(true);
  subtitle_.get_style_context()->add_class("vex-small-text");
  texts_box_.pack_start(title_, Gtk::PACK_SHRINK);
  texts_box_.pack_start(subtitle_, Gtk::PACK_SHRINK);
  switch_.set_valign(Gtk::ALIGN_CENTER);
  pack_start(icon_, Gtk::PACK_SHRINK);
  pack_start(texts_box_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(switch_, Gtk::PACK_SHRINK);
  show_all_children();
  // Connected ahead of GTK's default handler: returning true stops the default from applying the
  // requested state, and returning false lets it.
  switch_.signal_state_set().connect(
      [this](bool) {
        if (syncing_) return false;  // our own update: let the switch take it
        toggle();
        return true;  // the switch shows the controller's state, set by `toggle`
      },
      false);
  languageListener_ =
      texts_.locale.addListener([this](core::localization::AppLocale) { refresh(); });
  refresh();
}

// The listener captures `this`, so it must not stay registered after the tile is gone.
EnableAnalyticsPrefTile::~EnableAnalyticsPrefTile() {
  texts_.locale.removeListener(languageListener_);
}

bool EnableAnalyticsPrefTile::shownValue() const {
  return analytics_.state() == AnalyticsController::State::on;
}

void EnableAnalyticsPrefTile::toggle() {
  try {
    if (shownValue()) {
      analytics_.disableAnalytics();
    } else {
      analytics_.enableAnalytics();
    }
  } catch (const std::exception& e) {
    loggy().error(std::string("could not switch crash reports: ") + e.what(),
                  std::current_exception());
  }
  // Runs after a failure too, so a switch the click has already moved returns to the controller's
  // value.
  show(shownValue());
}

void EnableAnalyticsPrefTile::refresh() {
  const auto& advanced = texts_.translations.get().settings().advanced();
  title_.set_text(advanced.enableAnalytics());
  switch_.get_accessible()->set_name(advanced.enableAnalytics());
  subtitle_.set_text(advanced.enableAnalyticsMsg());
  show(shownValue());
}

void EnableAnalyticsPrefTile::show(bool on) {
  // `set_active` emits state-set when the value changes. Without the flag the handler would call
  // `toggle` again and undo the change.
  syncing_ = true;
  switch_.set_active(on);
  switch_.set_state(on);
  syncing_ = false;
}

}  // namespace app::features::common
