/*
 * Builds the page of configuration options, a scrolled column of a tip and sections of tiles, and
 * the menu that exports, imports and resets them. Sections arrive as models; each tile's id is
 * looked up first in tables that pair it with a preference provider and an editor, then in a table
 * of maker functions. Tiles work directly on the state container, so the page itself keeps no
 * option values. If opened for a section, the page waits for its first layout and then scrolls to
 * the marked header, frame by frame. The container and the translations are held by reference and
 * must outlive the page.
 */
#include "app/features/config_option/view/config_options_page.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "app/core/model/enum_table.h"
#include "app/core/notification/user_messages.h"
#include "app/core/widgets/icon_button.h"
#include "app/features/common/view/confirmation_dialog.h"
#include "app/features/config_option/data/config_option_repository.h"
#include "app/features/config_option/model/config_options_model.h"
#include "app/features/config_option/notifier/config_option_notifier.h"
#include "app/features/config_option/view/preference_tile.h"
#include "app/features/settings/view/settings_section.h"

namespace app::features::config_option {
namespace {

using C = ConfigOptions;
using core::model::enumMembers;
using settings::SettingsDivider;
using settings::SettingsSection;

// Lists the values in the order of the enum's member table, which is thus also the order in which
// the choices are handed to a tile.
template <class E>
std::vector<E> allOf() {
  std::vector<E> out;
  for (const auto& m : enumMembers<E>()) out.push_back(m.value);
  return out;
}

using PortTile = ValuePreferenceWidget<std::int64_t>;
using TextTile = ValuePreferenceWidget<std::string>;
using RangeTile = ValuePreferenceWidget<utils::OptionalRange, std::string>;

// Allowing only digits does not replace the validation: 99999 is all digits and still no port
// number.
PortTile::Editor portEditor() {
  return {.textOf = [](const std::int64_t& v) { return std::to_string(v); },
          .validateInput = [](const std::string& s) { return portInputValid(s); },
          .inputToValue = [](const std::string& s) { return portInputValue(s); },
          .digitsOnly = true};
}

// The text is its own value, so the hooks for validating and converting input stay unset.
TextTile::Editor textEditor() {
  return {.textOf = [](const std::string& s) { return s; }, .suggestions = true};
}

// The range has two forms: format() gives the text that is edited and parsed back, present() the
// wording for display. The display hook is set only on request, and it keeps a reference to the
// translations, which must outlive the tile.
RangeTile::Editor rangeEditor(const Translations& t, bool presentNotSet) {
  RangeTile::Editor e;
  e.textOf = [](const utils::OptionalRange& r) { return r.format(); };
  if (presentNotSet) e.presentValue = [&t](const utils::OptionalRange& r) { return r.present(t); };
  e.formatInputValue = [](const utils::OptionalRange& r) -> std::optional<std::string> {
    return r.format();
  };
  e.inputToValue = [](const std::string& s) { return utils::OptionalRange::tryParse(s); };
  return e;
}

// The URL test interval: its duration in words; a slider of whole minutes.
class IntervalTile final : public PreferenceTile {
 public:
  IntervalTile(tk::state::Container& c, const Translations& t, const std::string& title)
      : PreferenceTile(title), c_(c), t_(t) {
    // This listener is the only place in the class that sets the subtitle, so a change made by the
    // dialog, by its reset or elsewhere reaches the tile by the same path.
    sub_ = c_.listen(
        C::urlTestInterval,
        [this](const Interval*, const Interval& v) {
          setSubtitle(intervalWords(v, optionsLocale(t_)));
        },
        true);
  }

 protected:
  void on_clicked() override {
    settings::SettingsSliderDialog::Options o;
    o.title = t_.config().urlTestInterval();
    // The slider works on positions, not intervals: this converts one way, and intervalFromSlider
    // converts the chosen position back.
    o.initialValue = intervalSliderPosition(c_.read(C::urlTestInterval));
    // The callbacks capture the container and not the tile, so they do not need the tile to exist
    // when the dialog answers.
    tk::state::Container* c = &c_;
    o.onReset = [c] { c->notifier(C::urlTestInterval).reset(); };
    o.min = kIntervalMinMinutes;
    o.max = kIntervalMaxMinutes;
    o.divisions = kIntervalMaxMinutes - kIntervalMinMinutes + 1;
    o.labelGen = [locale = optionsLocale(t_)](double p) { return intervalSliderWords(p, locale); };
    settings::SettingsSliderDialog::show(parentWindow(), t_, std::move(o), this)
        .then([c](const std::optional<double>& p) {
          // An empty answer means that no value was chosen, and the stored interval stays.
          if (p) c->notifier(C::urlTestInterval).update(intervalFromSlider(*p));
        });
  }

 private:
  tk::state::Container& c_;
  const Translations& t_;
  tk::Subscription sub_;
};

// What a tile is built from.
struct OptionTileContext {
  // The context is a short-lived local of buildSection. Callbacks that a tile keeps must therefore
  // copy a pointer to the container or the translations, not a reference to the context.
  tk::state::Container& c;
  const Translations& t;
};

using T = OptionTile;
using OptionTileMaker = Gtk::Widget* (*)(const OptionTileContext&, const std::string& title);

// Rows point to the providers in ConfigOptions and do not copy them, so a tile works on the same
// provider object as the rest of the program.
template <class P>
struct OptionProviderRow {
  OptionTile tile;
  const P* provider;
};

// The tiles that edit their option with a switch, or with the input dialog.
const OptionProviderRow<SwitchPreferenceTile::Provider> kOptionSwitches[] = {
    {T::blockAds, &C::blockAds},
    {T::bypassLan, &C::bypassLan},
    {T::resolveDestination, &C::resolveDestination},
    {T::enableDnsRouting, &C::enableDnsRouting},
    {T::strictRoute, &C::strictRoute},
    {T::allowConnectionFromLan, &C::allowConnectionFromLan},
    {T::enableTlsMixedSniCase, &C::enableTlsMixedSniCase},
    {T::enableTlsPadding, &C::enableTlsPadding},
    {T::useXrayCoreWhenPossible, &C::useXrayCoreWhenPossible}};
const OptionProviderRow<PortTile::Provider> kOptionPorts[] = {{T::mixedPort, &C::mixedPort},
                                                              {T::tproxyPort, &C::tproxyPort},
                                                              {T::localDnsPort, &C::localDnsPort},
                                                              {T::clashApiPort, &C::clashApiPort}};
const OptionProviderRow<TextTile::Provider> kOptionTexts[] = {
    {T::remoteDnsAddress, &C::remoteDnsAddress},
    {T::directDnsAddress, &C::directDnsAddress},
    {T::connectionTestUrl, &C::connectionTestUrl}};
// The fragment's ranges show an empty range in words; the padding's shows its text.
const OptionProviderRow<RangeTile::Provider> kOptionRanges[] = {
    {T::tlsFragmentSize, &C::tlsFragmentSize},
    {T::tlsFragmentSleep, &C::tlsFragmentSleep},
    {T::tlsPaddingSize, &C::tlsPaddingSize}};

// Returns null for a tile that is not in the table, which is how providerTile knows to try the
// next one.
template <class P, std::size_t N>
const P* providerOf(const OptionProviderRow<P> (&table)[N], OptionTile tile) {
  for (const auto& row : table) {
    if (row.tile == tile) return row.provider;
  }
  return nullptr;
}

// Tries the tables in turn, and the table that has the tile decides the kind of widget. The first
// match wins, so a tile should stand in one table only. Null means the tile needs a maker
// function.
Gtk::Widget* providerTile(const OptionTileContext& x, const OptionTileModel& m) {
  if (auto* p = providerOf(kOptionSwitches, m.tile)) {
    // This tile takes pointers where the others take references, because it can also be built
    // without a provider, as the retired fragment switch is.
    return Gtk::make_managed<SwitchPreferenceTile>(&x.c, p, m.title, m.subtitle);
  }
  if (auto* p = providerOf(kOptionPorts, m.tile)) {
    return Gtk::make_managed<PortTile>(x.c, *p, m.title, portEditor(), x.t);
  }
  if (auto* p = providerOf(kOptionTexts, m.tile)) {
    return Gtk::make_managed<TextTile>(x.c, *p, m.title, textEditor(), x.t);
  }
  if (auto* p = providerOf(kOptionRanges, m.tile)) {
    const bool inWords = m.tile != T::tlsPaddingSize;
    return Gtk::make_managed<RangeTile>(x.c, *p, m.title, rangeEditor(x.t, inWords), x.t);
  }
  return nullptr;
}

// The choices and their functions take their type from the provider.
template <class E>
Gtk::Widget* choiceTile(const OptionTileContext& x,
                        const core::preferences::PreferenceProvider<E, std::string>& provider,
                        const std::string& title, std::type_identity_t<std::vector<E>> choices,
                        std::type_identity_t<std::function<std::string(const E&)>> label,
                        std::type_identity_t<std::function<void(const E&)>> onChanged = {}) {
  // Among the tiles here only the region passes a follow-up action; for the others the function is
  // empty.
  return Gtk::make_managed<ChoicePreferenceWidget<E, std::string>>(
      x.c, provider, title, std::move(choices), std::move(label), x.t, std::move(onChanged));
}

Gtk::Widget* logLevelTile(const OptionTileContext& x, const std::string& title) {
  using core::model::kLogLevelChoices;
  // The choices come from a list of their own and not from allOf, so a level that is absent from
  // that list is not offered.
  return choiceTile(
      x, C::logLevel, title,
      std::vector<core::model::LogLevel>(kLogLevelChoices.begin(), kLogLevelChoices.end()),
      [](const core::model::LogLevel& l) { return logLevelLabel(l); });
}

Gtk::Widget* regionTile(const OptionTileContext& x, const std::string& title) {
  // Plain pointers are copied for the lambdas because the tile keeps those after the context is
  // gone.
  tk::state::Container* c = &x.c;
  const Translations* t = &x.t;
  // A new region brings its own direct DNS default.
  return choiceTile(
      x, C::region, title,
      std::vector<utils::Region>(utils::kAllRegions.begin(), utils::kAllRegions.end()),
      [t](const utils::Region& r) { return utils::present(r, *t); },
      [c](const utils::Region&) { c->notifier(C::directDnsAddress).reset(); });
}

Gtk::Widget* ipv6ModeTile(const OptionTileContext& x, const std::string& title) {
  const Translations* t = &x.t;
  return choiceTile(x, C::ipv6Mode, title, allOf<singbox::IPv6Mode>(),
                    [t](const singbox::IPv6Mode& m) { return singbox::present(m, *t); });
}

// The provider is a template argument, so one function serves both the remote and the direct DNS
// option and still fits the plain function pointer of OptionTileMaker, which a capturing lambda
// would not.
template <const core::preferences::PreferenceProvider<singbox::DomainStrategy, std::string>& P>
Gtk::Widget* domainStrategyTile(const OptionTileContext& x, const std::string& title) {
  return choiceTile(x, P, title, allOf<singbox::DomainStrategy>(),
                    [](const singbox::DomainStrategy& s) { return domainStrategyLabel(s); });
}

Gtk::Widget* serviceModeTile(const OptionTileContext& x, const std::string& title) {
  const Translations* t = &x.t;
  return choiceTile(x, C::serviceMode, title, allOf<singbox::ServiceMode>(),
                    [t](const singbox::ServiceMode& m) { return singbox::presentShort(m, *t); });
}

Gtk::Widget* tunImplementationTile(const OptionTileContext& x, const std::string& title) {
  return choiceTile(x, C::tunImplementation, title, allOf<singbox::TunImplementation>(),
                    [](const singbox::TunImplementation& i) { return tunImplementationLabel(i); });
}

// The retired fragment switch: shown on, never changed here.
Gtk::Widget* retiredFragmentTile(const OptionTileContext&, const std::string& title) {
  // There is no provider to read from, so the final true is the fixed value that is shown.
  return Gtk::make_managed<SwitchPreferenceTile>(nullptr, nullptr, title, std::nullopt, true);
}

Gtk::Widget* intervalTile(const OptionTileContext& x, const std::string& title) {
  return Gtk::make_managed<IntervalTile>(x.c, x.t, title);
}

// The tiles that pick among choices, the retired fragment switch and the interval.
const std::pair<OptionTile, OptionTileMaker> kOptionTileMakers[] = {
    {T::logLevel, logLevelTile},
    {T::region, regionTile},
    {T::ipv6Mode, ipv6ModeTile},
    {T::remoteDnsDomainStrategy, domainStrategyTile<C::remoteDnsDomainStrategy>},
    {T::directDnsDomainStrategy, domainStrategyTile<C::directDnsDomainStrategy>},
    {T::serviceMode, serviceModeTile},
    {T::tunImplementation, tunImplementationTile},
    {T::enableTlsFragment, retiredFragmentTile},
    {T::urlTestInterval, intervalTile}};

// The caller dereferences the result, so a tile used in a section must have a row in one of the
// provider tables or in kOptionTileMakers. A new tile needs its row together with its model.
Gtk::Widget* optionTile(const OptionTileContext& x, const OptionTileModel& m) {
  if (auto* w = providerTile(x, m)) return w;
  for (const auto& [tile, make] : kOptionTileMakers) {
    if (tile == m.tile) return make(x, m.title);
  }
  return nullptr;  // every tile has its maker above
}

Gtk::Widget* experimentalTip(const Translations& t) {
  auto* tip = Gtk::make_managed<Gtk::Label>(t.settings().experimentalMsg());
  // The page does not scroll sideways, so an unwrapped message would force the whole page to its
  // full width.
  tip->set_line_wrap(true);
  tip->set_xalign(0);
  tip->set_margin_start(12);
  tip->set_margin_end(12);
  tip->set_margin_top(12);
  tip->set_margin_bottom(12);
  auto* card = Gtk::make_managed<Gtk::Frame>();
  card->get_style_context()->add_class("vex-tip-card");
  card->set_margin_start(16);
  card->set_margin_end(16);
  card->set_margin_top(8);
  card->add(*tip);
  return card;
}

}  // namespace

// Only "fragment" is known. No name and an unknown name both give an empty section, with which the
// page simply opens at the top.
std::optional<ConfigOptionSection> configOptionSectionFromName(
    const std::optional<std::string>& name) {
  if (name && *name == "fragment") return ConfigOptionSection::fragment;
  return std::nullopt;
}

ConfigOptionsPage::ConfigOptionsPage(tk::state::Container& container, const Translations& t,
                                     std::optional<ConfigOptionSection> section)
    : container_(container), t_(t), section_(section) {
  set_name("config-options-page");
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  set_vexpand(true);
  build();
  add(content_);
  show_all();
  if (section_) {
    // Once, after the page was first laid out (the idle runs after the pending resizes).
    content_.signal_size_allocate().connect([this](Gtk::Allocation&) {
      // This signal comes with every new layout. The flag lets only the first one schedule the
      // scroll, so a later resize does not pull the user back to the header.
      if (scrollRegistered_) return;
      scrollRegistered_ = true;
      // Scrolling is put off because the layout is still in progress inside this handler, and the
      // header may not have its final position yet.
      Glib::signal_idle().connect_once(
          [this, alive = scope_.lifetime()] {
            // The page can be destroyed before the idle runs; the token is then expired and the
            // page is not touched.
            if (!alive.expired()) scrollToSection();
          },
          Glib::PRIORITY_LOW);
    });
  }
}

ConfigOptionsPage::~ConfigOptionsPage() {
  // Closing the scope comes first, so that callbacks still waiting find their token expired.
  scope_.close();
  // The tick callback uses this page, so a running animation must be stopped here; 0 means that
  // none is running.
  if (tick_ != 0) remove_tick_callback(tick_);
}

void ConfigOptionsPage::build() {
  auto add = [this](Gtk::Widget* w) { content_.pack_start(*w, Gtk::PACK_SHRINK); };
  add(experimentalTip(t_));
  const auto sections = configOptionSections(t_);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    // Dividers go between sections only: three sections get two, and none stands above the first.
    if (i > 0) add(Gtk::make_managed<SettingsDivider>());
    buildSection(sections[i]);
  }
  auto* space = Gtk::make_managed<Gtk::Box>();
  // The spacer leaves 24 pixels free below the last tile; -1 leaves its width to the layout.
  space->set_size_request(-1, 24);
  add(space);
}

void ConfigOptionsPage::buildSection(const OptionSectionModel& section) {
  // A section without a header adds only its tiles and cannot become the scroll target, even if it
  // is marked as one.
  if (section.header) {
    auto* header = Gtk::make_managed<SettingsSection>(*section.header);
    content_.pack_start(*header, Gtk::PACK_SHRINK);
    if (section.scrollTarget) {
      // The header is a managed child of the content box, so the plain pointer stays good while
      // the page exists. If several sections were marked, the last would be the target.
      fragmentHeader_ = header;
      fragmentHeader_->set_name("fragment-section-key");
    }
  }
  const OptionTileContext context{container_, t_};
  for (const auto& tile : section.tiles) {
    content_.pack_start(*optionTile(context, tile), Gtk::PACK_SHRINK);
  }
}

// The button is managed but not yet placed: the caller must put it into a container, which then
// owns it.
Gtk::MenuButton* ConfigOptionsPage::createMenuButton() {
  auto* button = Gtk::make_managed<Gtk::MenuButton>();
  button->set_name("config-options-menu");
  core::widgets::makeIconButton(*button, "view-more-symbolic", t_.general().showMore(),
                                Gtk::ICON_SIZE_BUTTON, core::widgets::IconLabel::nameOnly);
  auto* menu = Gtk::make_managed<Gtk::Menu>();
  auto item = [&](const std::string& label, const char* name, std::function<void()> action) {
    auto* i = Gtk::make_managed<Gtk::MenuItem>(label);
    i->set_name(name);
    i->set_size_request(-1, kMenuItemHeight);
    // The button lives outside the page's own content and may outlast it; a choice made after that
    // finds the token expired and does nothing. The action is captured by value, since the
    // parameter ends with this call.
    i->signal_activate().connect([action, alive = scope_.lifetime()] {
      if (!alive.expired()) action();
    });
    menu->append(*i);
  };
  // The flag is excludePrivate: the plain export leaves private options out, and the next item
  // includes them.
  item(t_.settings().exportOptions(), "export-options", [this] { copyOptions(true); });
  item(t_.settings().exportAllOptions(), "export-all-options", [this] { copyOptions(false); });
  item(t_.settings().importOptions(), "import-options", [this] { importOptions(); });
  item(t_.config().resetBtn(), "reset-options", [this] { resetOptions(); });
  menu->show_all();
  button->set_popup(*menu);
  button->show_all();
  return button;
}

void ConfigOptionsPage::copyOptions(bool excludePrivate) {
  container_.read(configOptionNotifierProvider);
  // The text is fetched now and captured by value, so the message can still be shown if the page
  // is closed before the export ends.
  const std::string notice = t_.general().clipboardExportSuccessMsg();
  container_.notifier(configOptionNotifierProvider)
      .exportJsonToClipboard(excludePrivate)
      .then([notice](bool written) {
        if (written) core::notification::CustomToast::success(notice).show();
      });
}

void ConfigOptionsPage::importOptions() {
  // For a widget that is not in a window, GTK returns the topmost widget instead. Hence the cast
  // and the check below, and without a real window the dialog gets no parent.
  auto* parent = dynamic_cast<Gtk::Window*>(get_toplevel());
  tk::state::Container* c = &container_;
  common::showConfirmationDialog(parent && parent->get_is_toplevel() ? parent : nullptr,
                                 t_.settings().importOptions(), t_.settings().importOptionsMsg(),
                                 std::nullopt, [c](bool ok) {
                                   // Nothing is read from the clipboard unless the user confirms.
                                   if (!ok) return;
                                   c->read(configOptionNotifierProvider);
                                   c->notifier(configOptionNotifierProvider).importFromClipboard();
                                 });
}

void ConfigOptionsPage::resetOptions() {
  // Unlike the import, the reset starts at once and asks for no confirmation here.
  container_.read(configOptionNotifierProvider);
  container_.notifier(configOptionNotifierProvider).resetOption();
}

void ConfigOptionsPage::scrollToSection() {
  // The header is null when no section was marked, and an unmapped one has no usable position; in
  // both cases the page stays where it is.
  if (fragmentHeader_ == nullptr || !fragmentHeader_->get_mapped()) return;
  int x = 0, y = 0;
  // The header's top in the scrolled content, i.e. the offset that puts it at the view's top
  // (as far as the content below it allows).
  if (!fragmentHeader_->translate_coordinates(content_, 0, 0, x, y)) return;
  auto adjustment = get_vadjustment();
  // The furthest offset is the content's height less the visible height. With 1000 pixels of
  // content and 400 visible, a header at 700 gives 600, while one at 300 is reached exactly.
  const double target = std::clamp<double>(y, adjustment->get_lower(),
                                           adjustment->get_upper() - adjustment->get_page_size());
  scrollTarget_ = target;
  animateTo(target);
}

void ConfigOptionsPage::animateTo(double target) {
  auto adjustment = get_vadjustment();
  const double from = adjustment->get_value();
  const auto clock = get_frame_clock();
  // Without a frame clock there are no ticks to animate with, and a user may have turned
  // animations off; in both cases the view jumps to the target.
  if (!clock || !Gtk::Settings::get_default()->property_gtk_enable_animations()) {
    adjustment->set_value(target);
    return;
  }
  const gint64 start = clock->get_frame_time();
  tick_ = add_tick_callback([this, from, target, start](const Glib::RefPtr<Gdk::FrameClock>& fc) {
    // Frame times are in microseconds, so dividing by 1000 gives milliseconds.
    const double elapsed = (fc->get_frame_time() - start) / 1000.0;
    // Limited to 1 so that a late frame cannot carry the view past the target; the last step lands
    // on it.
    const double p = std::min(1.0, elapsed / kScrollMillis);
    // Halfway in time, p is 0.5 and eased is 1 - 0.125 = 0.875, so a scroll from 0 to 600 is
    // already at 525.
    const double eased = 1 - std::pow(1 - p, 3);  // decelerating
    get_vadjustment()->set_value(from + (target - from) * eased);
    if (p < 1) return true;
    // Returning false removes the callback, so the id is cleared first; otherwise the destructor
    // would try to remove it a second time.
    tick_ = 0;
    return false;
  });
}

}  // namespace app::features::config_option
