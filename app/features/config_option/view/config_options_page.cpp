#include "app/features/config_option/view/config_options_page.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/core/model/enum_table.h"
#include "app/core/notification/user_messages.h"
#include "app/core/widgets/icon_button.h"
#include "app/features/common/view/confirmation_dialog.h"
#include "app/features/config_option/data/config_option_repository.h"
#include "app/features/config_option/notifier/config_option_notifier.h"
#include "app/features/config_option/view/preference_tile.h"
#include "app/features/settings/view/settings_section.h"
#include "base/ascii_case.h"
#include "app/utils/duration_words.h"
#include "app/utils/validators.h"

namespace app::features::config_option {
namespace {

using C = ConfigOptions;
using core::model::enumKey;
using core::model::enumMembers;
using core::model::enumName;
using settings::SettingsDivider;
using settings::SettingsSection;

// "Block Advertisements (Experimental)".
std::string experimental(const std::string& title, const Translations& t) {
  return title + " (" + t.settings().experimental() + ")";
}

template <class E>
std::vector<E> allOf() {
  std::vector<E> out;
  for (const auto& m : enumMembers<E>()) out.push_back(m.value);
  return out;
}

std::optional<std::int64_t> decimal(const std::string& text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return value;
}

using PortTile = ValuePreferenceWidget<std::int64_t>;
using TextTile = ValuePreferenceWidget<std::string>;
using RangeTile = ValuePreferenceWidget<utils::OptionalRange, std::string>;

PortTile::Editor portEditor() {
  return {.textOf = [](const std::int64_t& v) { return std::to_string(v); },
          .validateInput = [](const std::string& s) { return utils::isPort(s); },
          .inputToValue = [](const std::string& s) { return decimal(s); },
          .digitsOnly = true};
}

TextTile::Editor textEditor() {
  return {.textOf = [](const std::string& s) { return s; }, .suggestions = true};
}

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

core::localization::AppLocale localeOf(const Translations& t) {
  return core::localization::localeFromName(t.localeTable().locale)
      .value_or(core::localization::kBaseLocale);
}

// The URL test interval: its duration in words; a slider of whole minutes from 1 to 60.
class IntervalTile final : public PreferenceTile {
 public:
  IntervalTile(tk::state::Container& c, const Translations& t)
      : PreferenceTile(t.config().urlTestInterval()), c_(c), t_(t) {
    sub_ = c_.listen(
        C::urlTestInterval,
        [this](const Interval*, const Interval& v) {
          setSubtitle(utils::approximateDuration(
              std::chrono::duration_cast<std::chrono::seconds>(v), localeOf(t_)));
        },
        true);
  }

 protected:
  void on_clicked() override {
    const auto minutes =
        std::chrono::duration_cast<std::chrono::minutes>(c_.read(C::urlTestInterval)).count();
    settings::SettingsSliderDialog::Options o;
    o.title = t_.config().urlTestInterval();
    o.initialValue = static_cast<double>(std::clamp<std::int64_t>(minutes, 1, 60));
    tk::state::Container* c = &c_;
    o.onReset = [c] { c->notifier(C::urlTestInterval).reset(); };
    o.min = 1;
    o.max = 60;
    o.divisions = 60;
    const auto locale = localeOf(t_);
    o.labelGen = [locale](double p) {
      return utils::approximateDuration(std::chrono::minutes(static_cast<std::int64_t>(p)), locale);
    };
    settings::SettingsSliderDialog::show(parentWindow(), t_, std::move(o), this)
        .then([c](const std::optional<double>& p) {
          if (!p) return;
          c->notifier(C::urlTestInterval)
              .update(std::chrono::minutes(static_cast<std::int64_t>(std::floor(*p))));
        });
  }

 private:
  tk::state::Container& c_;
  const Translations& t_;
  tk::Subscription sub_;
};

}  // namespace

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
      if (scrollRegistered_) return;
      scrollRegistered_ = true;
      Glib::signal_idle().connect_once(
          [this, alive = scope_.lifetime()] {
            if (!alive.expired()) scrollToSection();
          },
          Glib::PRIORITY_LOW);
    });
  }
}

ConfigOptionsPage::~ConfigOptionsPage() {
  scope_.close();
  if (tick_ != 0) remove_tick_callback(tick_);
}

void ConfigOptionsPage::build() {
  auto& c = container_;
  const auto& t = t_;
  const auto& cfg = t.config();
  auto add = [this](Gtk::Widget* w) { content_.pack_start(*w, Gtk::PACK_SHRINK); };
  auto divider = [&] { add(Gtk::make_managed<SettingsDivider>()); };
  auto section = [&](const std::string& title) {
    auto* s = Gtk::make_managed<SettingsSection>(title);
    add(s);
    return s;
  };
  auto toggle = [&](const SwitchPreferenceTile::Provider& p, const std::string& title,
                    std::optional<std::string> subtitle = std::nullopt) {
    add(Gtk::make_managed<SwitchPreferenceTile>(&c, &p, title, subtitle));
  };
  auto keyLabel = [](const singbox::DomainStrategy& s) {
    return s == singbox::DomainStrategy::auto_ ? std::string("auto") : std::string(enumKey(s));
  };

  auto* tip = Gtk::make_managed<Gtk::Label>(t.settings().experimentalMsg());
  tip->set_line_wrap(true);
  tip->set_xalign(0);
  auto* card = Gtk::make_managed<Gtk::Frame>();
  card->get_style_context()->add_class("vex-tip-card");
  card->set_margin_start(16);
  card->set_margin_end(16);
  card->set_margin_top(8);
  tip->set_margin_start(12);
  tip->set_margin_end(12);
  tip->set_margin_top(12);
  tip->set_margin_bottom(12);
  card->add(*tip);
  add(card);

  add(Gtk::make_managed<ChoicePreferenceWidget<core::model::LogLevel, std::string>>(
      c, C::logLevel, cfg.logLevel(),
      std::vector<core::model::LogLevel>(core::model::kLogLevelChoices.begin(),
                                         core::model::kLogLevelChoices.end()),
      [](const core::model::LogLevel& l) { return base::asciiUpper(enumName(l)); }, t));
  divider();

  section(cfg.section().route());
  tk::state::Container* cp = &c;
  add(Gtk::make_managed<ChoicePreferenceWidget<utils::Region, std::string>>(
      c, C::region, t.settings().general().region(),
      std::vector<utils::Region>(utils::kAllRegions.begin(), utils::kAllRegions.end()),
      [&t](const utils::Region& r) { return utils::present(r, t); }, t,
      [cp](const utils::Region&) { cp->notifier(C::directDnsAddress).reset(); }));
  toggle(C::blockAds, experimental(cfg.blockAds(), t));
  toggle(C::bypassLan, experimental(cfg.bypassLan(), t));
  toggle(C::resolveDestination, cfg.resolveDestination());
  add(Gtk::make_managed<ChoicePreferenceWidget<singbox::IPv6Mode, std::string>>(
      c, C::ipv6Mode, cfg.ipv6Mode(), allOf<singbox::IPv6Mode>(),
      [&t](const singbox::IPv6Mode& m) { return singbox::present(m, t); }, t));
  divider();

  section(cfg.section().dns());
  add(Gtk::make_managed<TextTile>(c, C::remoteDnsAddress, cfg.remoteDnsAddress(), textEditor(), t));
  add(Gtk::make_managed<ChoicePreferenceWidget<singbox::DomainStrategy, std::string>>(
      c, C::remoteDnsDomainStrategy, cfg.remoteDnsDomainStrategy(),
      allOf<singbox::DomainStrategy>(), keyLabel, t));
  add(Gtk::make_managed<TextTile>(c, C::directDnsAddress, cfg.directDnsAddress(), textEditor(), t));
  add(Gtk::make_managed<ChoicePreferenceWidget<singbox::DomainStrategy, std::string>>(
      c, C::directDnsDomainStrategy, cfg.directDnsDomainStrategy(),
      allOf<singbox::DomainStrategy>(), keyLabel, t));
  toggle(C::enableDnsRouting, cfg.enableDnsRouting());
  divider();

  section(cfg.section().inbound());
  add(Gtk::make_managed<ChoicePreferenceWidget<singbox::ServiceMode, std::string>>(
      c, C::serviceMode, cfg.serviceMode(), allOf<singbox::ServiceMode>(),
      [&t](const singbox::ServiceMode& m) { return singbox::presentShort(m, t); }, t));
  toggle(C::strictRoute, cfg.strictRoute());
  add(Gtk::make_managed<ChoicePreferenceWidget<singbox::TunImplementation, std::string>>(
      c, C::tunImplementation, cfg.tunImplementation(), allOf<singbox::TunImplementation>(),
      [](const singbox::TunImplementation& i) { return std::string(enumName(i)); }, t));
  add(Gtk::make_managed<PortTile>(c, C::mixedPort, cfg.mixedPort(), portEditor(), t));
  add(Gtk::make_managed<PortTile>(c, C::tproxyPort, cfg.tproxyPort(), portEditor(), t));
  add(Gtk::make_managed<PortTile>(c, C::localDnsPort, cfg.localDnsPort(), portEditor(), t));
  toggle(C::allowConnectionFromLan, experimental(cfg.allowConnectionFromLan(), t));
  divider();

  fragmentHeader_ = section(experimental(cfg.section().tlsTricks(), t));
  fragmentHeader_->set_name("fragment-section-key");
  // The retired fragment switch: shown on, never changed here.
  add(Gtk::make_managed<SwitchPreferenceTile>(
      nullptr, nullptr, experimental(cfg.enableTlsFragment(), t), std::nullopt, true));
  add(Gtk::make_managed<RangeTile>(c, C::tlsFragmentSize, cfg.tlsFragmentSize(),
                                   rangeEditor(t, true), t));
  add(Gtk::make_managed<RangeTile>(c, C::tlsFragmentSleep, cfg.tlsFragmentSleep(),
                                   rangeEditor(t, true), t));
  toggle(C::enableTlsMixedSniCase, cfg.enableTlsMixedSniCase());
  toggle(C::enableTlsPadding, cfg.enableTlsPadding());
  add(Gtk::make_managed<RangeTile>(c, C::tlsPaddingSize, cfg.tlsPaddingSize(),
                                   rangeEditor(t, false), t));
  divider();

  section(cfg.section().misc());
  add(Gtk::make_managed<TextTile>(c, C::connectionTestUrl, cfg.connectionTestUrl(), textEditor(),
                                  t));
  add(Gtk::make_managed<IntervalTile>(c, t));
  add(Gtk::make_managed<PortTile>(c, C::clashApiPort, cfg.clashApiPort(), portEditor(), t));
  toggle(C::useXrayCoreWhenPossible, experimental(cfg.useXrayCoreWhenPossible().Label(), t),
         cfg.useXrayCoreWhenPossible().Description());
  auto* space = Gtk::make_managed<Gtk::Box>();
  space->set_size_request(-1, 24);
  add(space);
}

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
    i->signal_activate().connect([action, alive = scope_.lifetime()] {
      if (!alive.expired()) action();
    });
    menu->append(*i);
  };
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
  const std::string notice = t_.general().clipboardExportSuccessMsg();
  container_.notifier(configOptionNotifierProvider)
      .exportJsonToClipboard(excludePrivate)
      .then([notice](bool written) {
        if (written) core::notification::CustomToast::success(notice).show();
      });
}

void ConfigOptionsPage::importOptions() {
  auto* parent = dynamic_cast<Gtk::Window*>(get_toplevel());
  tk::state::Container* c = &container_;
  common::showConfirmationDialog(parent && parent->get_is_toplevel() ? parent : nullptr,
                                 t_.settings().importOptions(), t_.settings().importOptionsMsg(),
                                 std::nullopt, [c](bool ok) {
                                   if (!ok) return;
                                   c->read(configOptionNotifierProvider);
                                   c->notifier(configOptionNotifierProvider).importFromClipboard();
                                 });
}

void ConfigOptionsPage::resetOptions() {
  container_.read(configOptionNotifierProvider);
  container_.notifier(configOptionNotifierProvider).resetOption();
}

void ConfigOptionsPage::scrollToSection() {
  if (fragmentHeader_ == nullptr || !fragmentHeader_->get_mapped()) return;
  int x = 0, y = 0;
  // The header's top in the scrolled content, i.e. the offset that puts it at the view's top
  // (as far as the content below it allows).
  if (!fragmentHeader_->translate_coordinates(content_, 0, 0, x, y)) return;
  auto adjustment = get_vadjustment();
  const double target = std::clamp<double>(y, adjustment->get_lower(),
                                           adjustment->get_upper() - adjustment->get_page_size());
  scrollTarget_ = target;
  animateTo(target);
}

void ConfigOptionsPage::animateTo(double target) {
  auto adjustment = get_vadjustment();
  const double from = adjustment->get_value();
  const auto clock = get_frame_clock();
  if (!clock || !Gtk::Settings::get_default()->property_gtk_enable_animations()) {
    adjustment->set_value(target);
    return;
  }
  const gint64 start = clock->get_frame_time();
  tick_ = add_tick_callback([this, from, target, start](const Glib::RefPtr<Gdk::FrameClock>& fc) {
    const double elapsed = (fc->get_frame_time() - start) / 1000.0;
    const double p = std::min(1.0, elapsed / kScrollMillis);
    const double eased = 1 - std::pow(1 - p, 3);  // decelerating
    get_vadjustment()->set_value(from + (target - from) * eased);
    if (p < 1) return true;
    tick_ = 0;
    return false;
  });
}

}  // namespace app::features::config_option
