/*
 * Builds the home page: an app bar above a scrolled area whose body depends on the active profile,
 * on whether there is any profile, and on whether the service runs. Changes of these, or of being
 * signed in, schedule one rebuild that deletes the old body and makes a new one. Size travels the
 * other way: the scrolled area's height sets the gaps of the normal body, and the width given to
 * the two panels decides whether they stand side by side. Clicks and relayouts wait for an idle
 * callback, since they may delete the very widgets that are emitting the signal.
 */
#include "app/features/home/view/home_page.h"

#include <glibmm/main.h>

#include "app/core/model/failures.h"
#include "app/core/navigation/nested_app_bar.h"
#include "app/core/router/routes.h"
#include "app/core/widgets/child_widgets.h"
#include "app/core/widgets/icon_button.h"
#include "app/features/home/model/home_model.h"
#include "app/features/profile/notifier/profile_notifiers.h"
#include "app/features/stats/view/stats_overview.h"

namespace app::features::home {
namespace {

using core::localization::Translations;
using profile::ProfileEntity;
using tk::state::AsyncValue;

constexpr char kAppTitle[] = "Vexlane";

// Runs `action` after the current event (it may replace the page it was started from).
void later(Gtk::Widget& owner, std::function<void()> action) {
  // `track_obj` ties the call to `owner`: if that widget is destroyed before the loop goes idle,
  // the action is dropped and does not run on a dead object.
  Glib::signal_idle().connect_once(sigc::track_obj(std::move(action), owner));
}

Gtk::Box* column(int spacing = 0) {
  return Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, spacing);
}

Gtk::Box* gap(int height) {
  auto* box = Gtk::make_managed<Gtk::Box>();
  // A width of -1 leaves the width unset, so only the height is asked for.
  box->set_size_request(-1, height);
  return box;
}

// A centred card at least `minHeight` high.
Gtk::Widget* infoCard(Gtk::Widget* content, bool compact) {
  auto* frame = Gtk::make_managed<Gtk::Frame>();
  frame->get_style_context()->add_class("vex-home-card");
  // A minimum, not a fixed height: 88 px in the compact form and 100 otherwise, and taller content
  // makes the card grow.
  frame->set_size_request(-1, compact ? 88 : 100);
  content->set_valign(Gtk::ALIGN_CENTER);
  content->set_margin_start(8);
  content->set_margin_end(8);
  content->set_margin_top(8);
  content->set_margin_bottom(8);
  frame->add(*content);
  return frame;
}

Gtk::Button* iconButton(const char* name, const char* icon, const std::string& tooltip,
                        bool enabled, int size, std::function<void()> action) {
  auto* button = core::widgets::iconButton(icon, tooltip);
  button->set_name(name);
  button->set_size_request(size, size);
  button->set_sensitive(enabled);
  button->signal_clicked().connect(
      [button, action = std::move(action)] { later(*button, action); });
  return button;
}

// What the page's widgets share. It is copied into widgets and callbacks, so a deferred action can
// outlive the widget that started it; the translations are held by reference and must outlive
// every copy.
struct PageEnv {
  core::navigation::PageContext context;
  const Translations& t;
  HomePageServices services;

  void push(const std::string& location) const {
    // Without a router, navigation does nothing; `go` follows the same rule.
    if (context.router != nullptr) context.router->push(location);
  }
  void go(const std::string& location) const {
    if (context.router != nullptr) context.router->go(location);
  }
  // A missing callback counts as signed out.
  bool signedIn() const { return services.signedIn && services.signedIn(); }
};

// The profile's update button: insensitive while the profile's update runs (a second click would
// be ignored) and for a profile with nothing to update, sensitive again once the update ended.
class UpdateProfileButton final : public Gtk::Button {
 public:
  // `remote` is null for a profile that is not remote. It is copied, as the button outlives the
  // call that passes the pointer.
  UpdateProfileButton(PageEnv env, const profile::RemoteProfileEntity* remote, int size)
      : env_(std::move(env)) {
    if (remote != nullptr) profile_ = *remote;
    core::widgets::makeIconButton(*this, "view-refresh-symbolic",
                                  env_.t.profile().update().tooltip());
    set_name("home_update_profile");
    set_size_request(size, size);
    signal_clicked().connect([this] {
      // The action takes copies and not `this`. It asks again whether an update is running,
      // because one may have started between the click and the idle callback.
      later(*this, [env = env_, profile = profile_] {
        if (!profile || !env.services.updateProfile) return;
        if (env.services.updating && env.services.updating(profile->id)) return;
        env.services.updateProfile(*profile);
      });
    });
    if (profile_ && env_.services.watchUpdates) {
      watch_ = env_.services.watchUpdates([this](const std::string& id) {
        // `profile_` is set whenever this runs, since the watch is only started for a remote
        // profile. Updates of other profiles are ignored.
        if (id == profile_->id) refresh();
      });
    }
    refresh();
  }

 private:
  void refresh() {
    const bool updating =
        profile_ && env_.services.updating && env_.services.updating(profile_->id);
    // Needs all three: a remote profile, a way to update it, and no update under way. Without
    // `updating` the update counts as not running.
    set_sensitive(profile_ && env_.services.updateProfile && !updating);
  }

  PageEnv env_;
  std::optional<profile::RemoteProfileEntity> profile_;
  tk::Subscription watch_;
};

// `compact` tightens the gaps and buttons; the caller sets it when the panels stand side by side.
// `connected` and the signed-in state are read once, so the panel is right only until they change,
// and the page then builds a new one.
Gtk::Widget* profilePanel(const PageEnv& env, const ProfileEntity& profile, bool connected,
                          bool compact) {
  const Translations& t = env.t;
  auto* box = column();
  box->set_name("home_profile_panel");
  const profile::RemoteProfileEntity* remote = profile.remote();
  // Only a remote profile that carries subscription details gets the summary line; for others the
  // card starts with the buttons.
  if (remote != nullptr && remote->subInfo) {
    const SubscriptionSummary s =
        subscriptionSummary(*remote->subInfo, std::chrono::system_clock::now(), t);
    auto* line = Gtk::make_managed<Gtk::Label>(s.text);
    line->set_name("home_subscription_summary");
    line->set_justify(Gtk::JUSTIFY_CENTER);
    line->set_line_wrap(true);
    line->set_max_width_chars(1);  // the panel's width, not the text's, sets the size
    if (s.error) line->get_style_context()->add_class("error");
    box->pack_start(*line, Gtk::PACK_SHRINK);
    box->pack_start(*gap(compact ? 6 : 10), Gtk::PACK_SHRINK);
  }
  auto* row = Gtk::make_managed<Gtk::FlowBox>();
  row->set_selection_mode(Gtk::SELECTION_NONE);
  row->set_halign(Gtk::ALIGN_CENTER);
  row->set_column_spacing(compact ? 6 : 8);
  // The four buttons share one line if it is wide enough and wrap evenly, all the same size, if it
  // is not.
  row->set_max_children_per_line(4);
  row->set_homogeneous(true);
  const int size = compact ? 44 : 48;
  row->add(*iconButton("home_quick_settings", "preferences-system-symbolic",
                       t.config().quickSettings(), true, size,
                       [env] { env.push(core::router::QuickSettingsRoute().location()); }));
  row->add(*Gtk::make_managed<UpdateProfileButton>(env, remote, size));
  // While disconnected the button is insensitive, and its tooltip says how to connect instead of
  // naming the page.
  row->add(*iconButton("home_proxies", "network-workgroup-symbolic",
                       connected ? t.proxies().pageTitle() : t.connection().tapToConnect(),
                       connected, size,
                       [env] { env.go(core::router::ProxiesRoute().location()); }));
  const bool signedIn = env.signedIn();
  row->add(*iconButton("home_account", "avatar-default-symbolic",
                       signedIn ? t.client().profileTitle() : t.client().loginRequired(), signedIn,
                       size, [env] { env.push(core::router::ClientAccountRoute().location()); }));
  box->pack_start(*row, Gtk::PACK_SHRINK);
  return infoCard(box, compact);
}

// The two panels, in two columns from 480 px and stacked below that, and stacked too where two
// columns would leave the traffic card's title too narrow for its longest word.
class HomeStatusPanels final : public Gtk::Box {
 public:
  HomeStatusPanels(PageEnv env, ProfileEntity profile, bool connected)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
        env_(std::move(env)),
        profile_(std::move(profile)),
        connected_(connected) {
    set_name("home_status_panels");
    // Starts stacked because no width is known yet; the first allocation decides whether to
    // switch.
    build(false);
    signal_size_allocate().connect([this](Gtk::Allocation& a) {
      // Measured before the comparison, because `twoColumnWidth()` builds on the minimum stored
      // here.
      noteShownMinimum();
      const bool two = twoPanelColumns(a.get_width(), twoColumnWidth());
      if (two == twoColumns_) return;
      // Relaid out after this allocation, never inside it.
      later(*this, [this, two] { build(two); });
    });
  }
  bool twoColumns() const { return twoColumns_; }

 protected:
  // Two columns ask for no more than the stacked panels did: given less than their own minimum,
  // they stack. Asking for their own would hold a window made narrower at that width instead.
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    Gtk::Box::get_preferred_width_vfunc(minimum, natural);
    // Say two columns need 520 px and the stacked panels 300. Reporting 300 lets the window shrink
    // to 500, where `twoColumnWidth()` is at least 521 and the panels stack. Reporting 520 would
    // stop the window there for good.
    if (twoColumns_ && stackedMinimum_ >= 0) minimum = std::min(minimum, stackedMinimum_);
  }

 private:
  static constexpr int kSpacing = 12;

  void build(bool two) {
    // `clearChildren` below deletes what `columns_`, `stats_` and `statsCard_` point to, so
    // nothing may use them until they are set again further down.
    twoColumns_ = two;
    // Deleted, not only removed: the panels' statistics card would live on, still following
    // the engine's figures.
    core::widgets::clearChildren(*this);
    columns_ = Gtk::make_managed<Gtk::Box>(
        two ? Gtk::ORIENTATION_HORIZONTAL : Gtk::ORIENTATION_VERTICAL, kSpacing);
    // Side by side the two cards get equal widths; stacked, each keeps its own height.
    columns_->set_homogeneous(two);
    columns_->pack_start(*profilePanel(env_, profile_, connected_, two), Gtk::PACK_EXPAND_WIDGET);
    // `two` also serves as the compact flag, for this overview and for both cards.
    stats_ = Gtk::make_managed<stats::SideBarStatsOverview>(*env_.services.container, env_.t, two,
                                                            env_.services.serverCard);
    statsCard_ = infoCard(stats_, two);
    columns_->pack_start(*statsCard_, Gtk::PACK_EXPAND_WIDGET);
    pack_start(*columns_, Gtk::PACK_EXPAND_WIDGET);
    show_all();
  }

  // Keeps the minimum width of the layout shown.
  void noteShownMinimum() {
    int minimum = 0, natural = 0;
    // Asks the inner box, not this widget, whose own answer is capped while two columns are shown
    // and would hide their real minimum.
    columns_->get_preferred_width(minimum, natural);
    (twoColumns_ ? twoMinimum_ : stackedMinimum_) = minimum;
  }

  // The width two columns need: half of it, less the gap, holds the stats overview side by side
  // in its card; and more than their minimum when they were last shown, which a window made
  // narrower reaches (see get_preferred_width_vfunc).
  int twoColumnWidth() const {
    // A widget's preferred width includes its margins, so the difference of the two minimums
    // leaves out the overview's own, and they are added back. With 230 and 200 and margins of 8 on
    // each side, `around` is 46.
    int cardMinimum = 0, statsMinimum = 0, natural = 0;
    statsCard_->get_preferred_width(cardMinimum, natural);
    stats_->get_preferred_width(statsMinimum, natural);
    // The card's frame and the overview's margins inside it.
    const int around =
        cardMinimum - statsMinimum + stats_->get_margin_start() + stats_->get_margin_end();
    // With a side-by-side width of 220 and 46 around it, this is 2 * 266 + 12 = 544. If two
    // columns were shown before with a minimum of 560, 561 wins, which keeps the layout from
    // switching back at a width it cannot fit. A stored -1 gives 0 and has no effect.
    return std::max(2 * (stats_->sideBySideWidth() + around) + kSpacing, twoMinimum_ + 1);
  }

  PageEnv env_;
  ProfileEntity profile_;
  bool connected_;
  bool twoColumns_ = false;
  Gtk::Box* columns_ = nullptr;  // managed, like the two below
  stats::SideBarStatsOverview* stats_ = nullptr;
  Gtk::Widget* statsCard_ = nullptr;
  // The minimum widths of the two layouts when last shown; none (-1) before.
  int twoMinimum_ = -1;
  int stackedMinimum_ = -1;
};

// The normal body; its gaps follow the height it is given.
class NormalBody final : public Gtk::Box {
 public:
  // Packs from top to bottom: a gap, the connection button, the optional delay indicator, a
  // flexible space and the panels. `connected` is fixed for the body's life; a change brings a new
  // body.
  NormalBody(PageEnv env, ProfileEntity profile, bool connected)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
    set_name("home_normal_body");
    set_margin_start(16);
    set_margin_end(16);
    set_margin_bottom(20);
    pack_start(topGap_, Gtk::PACK_SHRINK);
    ConnectionButtonServices button;
    button.container = env.services.container;
    button.hasExperimentalFeatures = env.services.hasExperimentalFeatures;
    button.showExperimentalNotice = env.services.showExperimentalNotice;
    button.theme = env.services.theme;
    button.assets = env.services.assets;
    pack_start(*Gtk::make_managed<ConnectionButton>(std::move(button), env.t), Gtk::PACK_SHRINK);
    pack_start(*gap(16), Gtk::PACK_SHRINK);
    if (!connected && env.services.delayIndicator) {
      // Shown only while disconnected, and the factory may return null to show nothing.
      if (auto* indicator = env.services.delayIndicator()) pack_start(*indicator, Gtk::PACK_SHRINK);
    }
    pack_start(middle_, Gtk::PACK_EXPAND_WIDGET);
    pack_start(*Gtk::make_managed<HomeStatusPanels>(env, std::move(profile), connected),
               Gtk::PACK_SHRINK);
    applyHeight(700);
  }

  void applyHeight(int height) {
    const HomeBodyLayout layout = homeBodyLayout(height);
    if (layout_ == layout) return;
    layout_ = layout;
    topGap_.set_size_request(-1, layout.topGap);
    // In the compact layout the body takes the height its content needs and scrolls, so the
    // flexible space needs a floor of 32 px to keep the panels off the button. Otherwise it may
    // shrink to nothing and takes up whatever is left.
    middle_.set_size_request(-1, layout.compact ? 32 : 0);
    // Filling the height exactly: the flexible space pushes the panels to the bottom.
    set_size_request(-1, layout.compact ? -1 : height);
  }
  const HomeBodyLayout& layout() const { return layout_; }

 private:
  Gtk::Box topGap_;
  Gtk::Box middle_;
  HomeBodyLayout layout_{false, -1};
};

Gtk::Widget* emptyProfilesBody(const PageEnv& env) {
  auto* box = column(16);
  box->set_name("home_empty_profiles");
  box->set_valign(Gtk::ALIGN_CENTER);
  box->set_halign(Gtk::ALIGN_CENTER);
  box->set_vexpand(true);
  auto* text = Gtk::make_managed<Gtk::Label>();
  text->set_name("home_empty_profiles_text");
  text->set_markup(linkedMarkup(env.t.home().emptyProfilesMsg()));
  text->set_line_wrap(true);
  text->set_justify(Gtk::JUSTIFY_CENTER);
  // Without a limit the wrapped label would ask for a very wide line; 48 characters keep the
  // centred text narrow.
  text->set_max_width_chars(48);
  auto open = env.services.openUri;
  // The final `false` connects ahead of GTK's own handler, and returning true stops that one from
  // opening the link as well. With no `openUri` a click on the link therefore does nothing.
  text->signal_activate_link().connect(
      [open](const Glib::ustring& uri) {
        if (open) open(uri);
        return true;
      },
      false);
  box->pack_start(*text, Gtk::PACK_SHRINK);
  // Read once for the icon, the text and the action together, so a click does what the button says
  // even if the account has changed since. Signing in or out makes the page build this body anew.
  const bool signedIn = env.signedIn();
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->set_name("home_login_button");
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name(signedIn ? "system-log-out-symbolic" : "avatar-default-symbolic",
                           Gtk::ICON_SIZE_BUTTON);
  content->pack_start(*icon, Gtk::PACK_SHRINK);
  content->pack_start(*Gtk::make_managed<Gtk::Label>(signedIn ? env.t.client().logoutButton()
                                                              : env.t.client().loginButton()),
                      Gtk::PACK_SHRINK);
  button->add(*content);
  button->set_halign(Gtk::ALIGN_CENTER);
  button->signal_clicked().connect([button, env, signedIn] {
    later(*button, [env, signedIn] {
      if (signedIn) {
        if (env.services.logout) env.services.logout();
      } else {
        env.push(core::router::ClientLoginRoute().location());
      }
    });
  });
  box->pack_start(*button, Gtk::PACK_SHRINK);
  return box;
}

// For the case where profiles exist but none is active; its button leads to the list where one can
// be chosen.
Gtk::Widget* emptyActiveProfileBody(const PageEnv& env) {
  auto* box = column(16);
  box->set_name("home_empty_active_profile");
  box->set_valign(Gtk::ALIGN_CENTER);
  box->set_halign(Gtk::ALIGN_CENTER);
  box->set_vexpand(true);
  box->pack_start(*Gtk::make_managed<Gtk::Label>(env.t.home().noActiveProfileMsg()),
                  Gtk::PACK_SHRINK);
  auto* button = Gtk::make_managed<Gtk::Button>(env.t.profile().overviewPageTitle());
  button->set_name("home_profiles_button");
  button->set_halign(Gtk::ALIGN_CENTER);
  button->signal_clicked().connect([button, env] {
    later(*button, [env] { env.push(core::router::ProfilesOverviewRoute().location()); });
  });
  box->pack_start(*button, Gtk::PACK_SHRINK);
  return box;
}

Gtk::Widget* errorBody(const std::string& title) {
  auto* box = column(8);
  box->set_name("home_error");
  box->set_valign(Gtk::ALIGN_CENTER);
  box->set_vexpand(true);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_DIALOG);
  box->pack_start(*icon, Gtk::PACK_SHRINK);
  box->pack_start(*Gtk::make_managed<Gtk::Label>(title), Gtk::PACK_SHRINK);
  return box;
}

class HomePage final : public Gtk::Box {
 public:
  HomePage(PageEnv env) : Gtk::Box(Gtk::ORIENTATION_VERTICAL), env_(std::move(env)) {
    set_name("home_page");
    get_style_context()->add_class("vex-page");
    core::navigation::NestedAppBarOptions bar;
    bar.title = kAppTitle;
    bar.centerTitle = true;
    bar.reserveLeadingSpace = true;
    pack_start(*Gtk::make_managed<core::navigation::NestedAppBar>(env_.context, std::move(bar)),
               Gtk::PACK_SHRINK);
    // Without horizontal scrolling the content's minimum width becomes a lower limit for the
    // window, which is why `HomeStatusPanels` keeps its own minimum low. The overlay scrollbar
    // takes no width from the content.
    scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_ALWAYS);
    scroll_.set_overlay_scrolling(true);
    scroll_.add(content_);
    pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
    // The notice goes into `content_`, beside `body_` and not in it, so rebuilding the body leaves
    // it in place.
    if (env_.services.sessionNotice) {
      if (auto* notice = env_.services.sessionNotice())
        content_.pack_start(*notice, Gtk::PACK_SHRINK);
    }
    content_.pack_start(body_, Gtk::PACK_EXPAND_WIDGET);
    scroll_.signal_size_allocate().connect([this](Gtk::Allocation& a) {
      // A change of width alone needs nothing here, as the panels watch their own width. The new
      // height is applied after the allocation, since it sets size requests.
      if (a.get_height() == height_) return;
      height_ = a.get_height();
      later(*this, [this] { fitBody(); });
    });
    auto& c = *env_.services.container;
    auto rebuild = [this](const auto*, const auto&) { scheduleRebuild(); };
    subs_.push_back(c.listen(
        profile::activeProfileProvider,
        std::function<void(const profile::ActiveProfileState*, const profile::ActiveProfileState&)>(
            rebuild)));
    using HasAny = AsyncValue<profile::ProfileResult<bool>>;
    subs_.push_back(c.listen(profile::hasAnyProfileProvider,
                             std::function<void(const HasAny*, const HasAny&)>(rebuild)));
    subs_.push_back(
        c.listen(connection::serviceRunningProvider,
                 std::function<void(const AsyncValue<bool>*, const AsyncValue<bool>&)>(rebuild)));
    if (env_.services.watchAccount) {
      // Remembered before the watch starts, so the first report has something to be compared with.
      signedIn_ = env_.signedIn();
      subs_.push_back(env_.services.watchAccount([this] {
        // The account's state changes often (keep-alives); only signing in or out matters here.
        if (env_.signedIn() == signedIn_) return;
        signedIn_ = env_.signedIn();
        scheduleRebuild();
      }));
    }
    // Called directly and not scheduled, so the page already has its body when it is first shown.
    rebuildBody();
    show_all();
  }
  // The idle callback holds a plain `this` that nothing tracks, so a rebuild still waiting would
  // run on the destroyed page.
  ~HomePage() override { pending_.disconnect(); }

 private:
  void scheduleRebuild() {
    // Changes arriving together share one rebuild: if the profile and the running state both
    // change before the loop is idle, the second finds the first's callback still connected and
    // returns.
    if (pending_.connected()) return;
    pending_ = Glib::signal_idle().connect([this] {
      rebuildBody();
      return false;
    });
  }
  void rebuildBody() {
    auto& c = *env_.services.container;
    // Deleted, not only removed: a removed child would live on, still following the connection.
    for (auto* child : body_.get_children()) delete child;
    // The body it pointed to has just been deleted; left as it was, `fitBody()` would use a dead
    // widget whenever the new body is not the normal one.
    normal_ = nullptr;
    const auto& active = c.read(profile::activeProfileProvider);
    const auto& running = c.read(connection::serviceRunningProvider);
    // Still loading or failed counts as not connected.
    const bool connected = running.valueOrNull() != nullptr && *running.valueOrNull();
    Gtk::Widget* body = nullptr;
    const core::model::ErrorPresenter presenter(env_.t);
    // The order matters: first an error of the provider itself, then a value that holds a failed
    // read, then a profile, then a successful read with no active profile. While there is neither
    // value nor error, the body stays empty until the provider reports again.
    if (active.hasError()) {
      body = errorBody(presenter.presentShortError(active.error()));
    } else if (const auto* read = active.valueOrNull()) {
      if (!*read) {
        body = errorBody(presenter.presentShortError(*read->error()));
      } else if (read->value()) {
        normal_ = Gtk::make_managed<NormalBody>(env_, *read->value(), connected);
        body = normal_;
      } else {
        const auto* any = c.read(profile::hasAnyProfileProvider).valueOrNull();
        // An answer that is missing or failed counts as no profiles, so the page then offers the
        // way to sign in and not the profile list.
        const bool hasAny = any != nullptr && any->value_or(false);
        body = hasAny ? emptyActiveProfileBody(env_) : emptyProfilesBody(env_);
      }
    }
    if (body != nullptr) {
      body_.pack_start(*body, Gtk::PACK_EXPAND_WIDGET);
      body->show_all();
    }
    // A new normal body starts out with the layout for 700 px; the height already known is applied
    // at once and does not wait for the next resize.
    fitBody();
  }
  void fitBody() {
    // `height_` is 0 until the first allocation, and the other bodies have no layout to adapt.
    if (normal_ != nullptr && height_ > 0) normal_->applyHeight(height_);
  }

  PageEnv env_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL};
  NormalBody* normal_ = nullptr;
  int height_ = 0;
  bool signedIn_ = false;
  sigc::connection pending_;
  // Declared last and so destroyed first, before the widgets and state that its callbacks use.
  std::vector<tk::Subscription> subs_;
};

}  // namespace

// The page keeps its own copies of `context` and `services` but only a reference to `t`, which
// must outlive it. `services.container` must be set, as the page reads it without a check while it
// is being built.
std::unique_ptr<Gtk::Widget> buildHomePage(const core::navigation::PageContext& context,
                                           const Translations& t,
                                           const HomePageServices& services) {
  return std::make_unique<HomePage>(PageEnv{context, t, services});
}

}  // namespace app::features::home
