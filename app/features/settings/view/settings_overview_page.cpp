/*
 * Builds the settings page from top to bottom: the general rows, a clickable "advanced" row, and
 * the section which that row fades in and out. Plain on/off preferences go through `bound`, which
 * ties a switch to its notifier in both directions. Launch at login and debug mode have handlers
 * of their own, because their outcome is known only later. Such late callbacks hold a token from
 * `scope_` and leave the tiles alone once the page is gone, while the notifier listeners are
 * removed by the destructor.
 */
#include "app/features/settings/view/settings_overview_page.h"

#include <glibmm/main.h>

#include "app/core/widgets/dialog_lifetime.h"
#include "app/features/common/view/enable_analytics_pref_tile.h"
#include "app/features/common/view/general_pref_tiles.h"
#include "app/features/settings/view/settings_section.h"

namespace app::features::settings {
namespace {

// Where the rows' leading icons start (a chooser tile's button padding and inner margin) and
// where their switches end (a switch tile's border and margin), from the page's edges.
constexpr int kTileIconInset = 14;
constexpr int kSwitchInset = 16;

}  // namespace

// `general`, `locale` and `translations` are dereferenced without a check, so they must be set
// (see `ready()`); the other services may be null and their rows are then left out.
SettingsOverviewPage::SettingsOverviewPage(SettingsPageServices services)
    : s_(std::move(services)) {
  set_name("settings-page");
  // Without horizontal scrolling the page is at least as wide as its content asks for; only the
  // height scrolls.
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  set_vexpand(true);
  const auto& t = s_.translations->get();
  content_.pack_start(*Gtk::make_managed<SettingsSection>(t.settings().general().sectionTitle()),
                      Gtk::PACK_SHRINK);
  buildGeneral();
  content_.pack_start(general_, Gtk::PACK_SHRINK);
  // The platform tiles have nothing to show on the desktop.
  content_.pack_start(*Gtk::make_managed<SettingsDivider>(), Gtk::PACK_SHRINK);

  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* label = Gtk::make_managed<Gtk::Label>(t.settings().advanced().sectionTitle());
  label->set_xalign(0);
  row->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  advancedArrow_.set_name("settings-advanced-arrow");
  advancedArrow_.set_from_icon_name("pan-down-symbolic", Gtk::ICON_SIZE_BUTTON);
  row->pack_end(advancedArrow_, Gtk::PACK_SHRINK);
  advancedRow_.set_name("settings-advanced-row");
  advancedRow_.set_relief(Gtk::RELIEF_NONE);
  advancedRow_.set_margin_start(10);
  advancedRow_.set_margin_end(10);
  // The label and the arrow sit inside the button, so a click anywhere on the row opens the
  // section.
  advancedRow_.add(*row);
  advancedRow_.signal_clicked().connect([this] { toggleAdvanced(); });
  content_.pack_start(advancedRow_, Gtk::PACK_SHRINK);

  buildAdvanced();
  advancedReveal_.set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_CROSSFADE);
  advancedReveal_.set_transition_duration(kFadeMillis);
  advancedReveal_.add(advancedBox_);
  // Set before the page is shown, so the section starts closed. `show_all` below marks the rows
  // inside as visible too, but the revealer keeps them hidden until it is opened.
  advancedReveal_.set_reveal_child(false);
  content_.pack_start(advancedReveal_, Gtk::PACK_SHRINK);

  auto* gap = Gtk::make_managed<Gtk::Box>();
  // A width of -1 leaves the width to the layout; only the height is fixed.
  gap->set_size_request(-1, 24);
  content_.pack_start(*gap, Gtk::PACK_SHRINK);
  add(content_);
  show_all();
}

// The services outlive the page, so a listener left registered would later be called with a
// pointer to a destroyed tile. The scope is closed first, for the callbacks that check its token
// before they touch a tile.
SettingsOverviewPage::~SettingsOverviewPage() {
  scope_.close();
  for (auto& [notifier, id] : listeners_) notifier->removeListener(id);
}

// The row's click and outside callers both come through here, which keeps the flag, the arrow and
// the revealer in agreement.
void SettingsOverviewPage::toggleAdvanced() {
  advancedOpen_ = !advancedOpen_;
  advancedArrow_.set_from_icon_name(advancedOpen_ ? "pan-up-symbolic" : "pan-down-symbolic",
                                    Gtk::ICON_SIZE_BUTTON);
  advancedReveal_.set_reveal_child(advancedOpen_);
}

void SettingsOverviewPage::buildGeneral() {
  const auto& t = s_.translations->get();
  const common::TileTexts texts{*s_.locale, *s_.translations};
  auto& g = *s_.general;
  general_.pack_start(*Gtk::make_managed<common::LocalePrefTile>(texts), Gtk::PACK_SHRINK);
  if (s_.theme != nullptr) {
    general_.pack_start(*Gtk::make_managed<common::ThemeModePrefTile>(*s_.theme, texts),
                        Gtk::PACK_SHRINK);
  }
  general_.pack_start(*Gtk::make_managed<common::ClosingPrefTile>(g.actionAtClose, texts),
                      Gtk::PACK_SHRINK);
  if (auto* autoStart = s_.autoStart) {
    // While the state is not loaded the switch shows off.
    autoStart_ = Gtk::make_managed<SettingsSwitchTile>(
        t.settings().general().autoStart(), std::nullopt, autoStart->state().value_or(false));
    SettingsSwitchTile* tile = autoStart_;
    // The switch follows the facility: a failed change leaves it as it was.
    tile->onChanged([autoStart, tile, alive = scope_.lifetime()](bool on) {
      // Runs after success and failure alike and shows the notifier's state, not the requested
      // `on`. If enabling fails while the state is false, the switch the user has just turned on
      // goes back to off. When the page was closed in the meantime, `alive` has expired and `tile`
      // is not touched.
      auto after = [autoStart, tile, alive] {
        if (!alive.expired()) tile->showValue(autoStart->state().value_or(false));
      };
      (on ? autoStart->enable() : autoStart->disable())
          .then([after] { after(); })
          .catchError([after](std::exception_ptr) { after(); });
    });
    general_.pack_start(*autoStart_, Gtk::PACK_SHRINK);
  }
  bound(g.silentStart, t.settings().general().silentStart(), std::nullopt, false, general_);
  bound(g.autoClearCacheOnExit, t.settings().general().autoClearCache(),
        t.settings().general().autoClearCacheMsg(), false, general_);
}

// Comparing with `inverted` converts in both directions: a plain flag is shown as it is, an
// inverted one as its opposite. For the memory limit, a stored `true` (disabled) gives `true !=
// true`, so the switch is off; turning it on stores `true != true`, which is `false`. The returned
// tile belongs to `into`.
SettingsSwitchTile* SettingsOverviewPage::bound(core::preferences::PreferencesNotifier<bool>& n,
                                                const std::string& title,
                                                std::optional<std::string> subtitle, bool inverted,
                                                Gtk::Box& into) {
  auto* tile = Gtk::make_managed<SettingsSwitchTile>(title, subtitle, n.state() != inverted);
  tile->onChanged([&n, tile, inverted](bool on) {
    n.update(on != inverted);
    // Shows what the notifier holds after the update, which need not be what was asked for.
    tile->showValue(n.state() != inverted);
  });
  // Keeps the switch in step when the preference is changed from elsewhere.
  const int id = n.addListener([tile, inverted](const bool& v) { tile->showValue(v != inverted); });
  // The id is kept because the destructor needs it to remove the listener.
  listeners_.emplace_back(&n, id);
  into.pack_start(*tile, Gtk::PACK_SHRINK);
  return tile;
}

void SettingsOverviewPage::buildAdvanced() {
  const auto& t = s_.translations->get();
  const common::TileTexts texts{*s_.locale, *s_.translations};
  auto& g = *s_.general;
  if (s_.analytics != nullptr) {
    auto* analytics = Gtk::make_managed<common::EnableAnalyticsPrefTile>(*s_.analytics, texts);
    // In line with the page's other rows: the icon where the general tiles have theirs, the
    // switch where the other switches end.
    analytics->set_margin_start(kTileIconInset);
    analytics->set_margin_end(kSwitchInset);
    advancedBox_.pack_start(*analytics, Gtk::PACK_SHRINK);
  }
  bound(g.autoCheckIp, t.settings().advanced().autoIpCheck(), std::nullopt, false, advancedBox_);
  // Shown on while the limit is not disabled.
  memoryLimit_ = bound(g.disableMemoryLimit, t.settings().advanced().memoryLimit(),
                       t.settings().advanced().memoryLimitMsg(), true, advancedBox_);
  // Not made with `bound`, which would store the flag at once: turning this switch on has to wait
  // for the notice.
  debugMode_ = Gtk::make_managed<SettingsSwitchTile>(t.settings().advanced().debugMode(),
                                                     std::nullopt, g.debugMode.state());
  debugMode_->onChanged([this](bool on) { debugModeChanged(on); });
  advancedBox_.pack_start(*debugMode_, Gtk::PACK_SHRINK);
}

// Turning off is stored at once; turning on only opens the notice and returns, so the preference
// stays unchanged until the notice answers.
void SettingsOverviewPage::debugModeChanged(bool on) {
  auto& debug = s_.general->debugMode;
  if (!on) {
    debug.update(false);
    return;
  }
  // Turned on once the notice is closed, however it is closed.
  const auto& t = s_.translations->get();
  // For a widget that is not in a window, `get_toplevel` returns the topmost widget there is,
  // hence the cast and the check before it is used as the parent.
  auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
  // The first `false` turns markup off, so the text is shown literally; the last argument makes
  // the notice modal. No container owns it: the response handler below deletes it.
  auto* notice = new Gtk::MessageDialog(t.settings().advanced().debugMode(), false,
                                        Gtk::MESSAGE_INFO, Gtk::BUTTONS_OK, true);
  notice->set_name("debug-mode-notice");
  notice->set_secondary_text(t.settings().advanced().debugModeMsg());
  if (top != nullptr && top->get_is_toplevel()) notice->set_transient_for(*top);
  notice->signal_response().connect(
      [notice, &debug, alive = scope_.lifetime(), tile = debugMode_](int) {
        // The notice can outlive the page, so the preference is written in either case and only
        // the tile depends on `alive`. `debug` is held by reference and belongs to the services,
        // which outlive the page. The response code is ignored, so OK and the close button do the
        // same.
        debug.update(true);
        if (!alive.expired()) tile->showValue(debug.state());
        // The notice is still emitting its own signal here, so deleting it directly would destroy
        // it in the middle of that call.
        core::widgets::deleteLater(notice);
      });
  notice->show();
}

}  // namespace app::features::settings
