#include "app/startup/desktop_startup_services.h"

#include <fcntl.h>
#include <glibmm/markup.h>
#include <gtkmm/box.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/label.h>
#include <gtkmm/messagedialog.h>
#include <unistd.h>

#include <cstdio>

#include "app/core/app_info/build_settings.h"
#include "app/core/assets/asset_bundle.h"
#include "app/core/endpoints/endpoints.h"
#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"
#include "app/core/notification/user_messages.h"
#include "app/core/preferences/preference_provider.h"
#include "app/core/router/routes.h"
#include "app/core/theme/app_icons.h"
#include "app/core/theme/skin_palette.h"
#include "app/features/auth/view/client_login_page.h"
#include "app/features/config_option/notifier/config_option_notifier.h"
#include "app/features/connection/data/connection_helpers.h"
#include "app/features/connection/data/connection_providers.h"
#include "app/features/connection/view/connection_wrapper.h"
#include "app/features/log/data/log_repository.h"
#include "app/features/profile/data/profile_data_source.h"
#include "app/features/profile/notifier/profile_notifiers.h"
#include "app/features/profile/notifier/profiles_overview_notifier.h"
#include "app/features/proxy/data/proxy_providers.h"
#include "app/features/proxy/notifier/ip_info_notifier.h"
#include "app/features/proxy/view/active_proxy_views.h"
#include "app/features/stats/view/remaining_traffic_indicator.h"
#include "app/singbox/singbox_service_provider.h"
#include "app/startup/core_bridge_step.h"
#include "app/startup/uri_log.h"
#include "app/utils/uri_utils.h"
#include "toolkit/plugins/gtk_integration/gtk_integration.h"
#include "toolkit/plugins/time_zone/time_zone.h"

namespace app::startup {
namespace {

namespace app_info = core::app_info;
namespace connection = features::connection;
namespace logger = core::logger;
namespace preferences = core::preferences;
namespace router = core::router;
namespace theme = core::theme;
using core::bootstrap::StepResult;

// The heading, then the reason's title and its message, each on lines of its own.
Gtk::Widget& message(const std::string& heading, const core::model::PresentationPair& reason) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  auto* title = Gtk::make_managed<Gtk::Label>();
  title->set_markup("<big><b>" + Glib::Markup::escape_text(heading) + "</b></big>");
  box->pack_start(*title, Gtk::PACK_SHRINK);
  for (const std::string& detail : {reason.type, reason.message.value_or("")}) {
    if (detail.empty()) continue;
    auto* text = Gtk::make_managed<Gtk::Label>(detail);
    text->set_line_wrap(true);
    text->set_selectable(true);
    box->pack_start(*text, Gtk::PACK_SHRINK);
  }
  box->set_valign(Gtk::ALIGN_CENTER);
  box->set_halign(Gtk::ALIGN_CENTER);
  box->show_all();
  return *box;
}

// Pasted profile links open the add-profile sheet on the root view's router.
class RootViewLinks final : public features::shortcut::ProfileLinkTarget {
 public:
  explicit RootViewLinks(features::app::App& app) : app_(app) {}
  // The root navigator is on screen for as long as the root view exists.
  bool isMounted() const override { return true; }
  void pushAddProfile(const std::string& url) override {
    router::AddProfileRoute(url).push(app_.router());
  }

 private:
  features::app::App& app_;
};

// The options' clipboard over the desktop's.
class DesktopOptionsClipboard final : public features::config_option::OptionsClipboard {
 public:
  explicit DesktopOptionsClipboard(std::shared_ptr<tk::plugins::DesktopIntegration> desktop)
      : desktop_(std::move(desktop)) {}
  void readText(std::function<void(std::optional<std::string>)> done) override {
    desktop_->readClipboardText(std::move(done));
  }
  void setText(std::string_view text) override { desktop_->setClipboardText(text); }

 private:
  std::shared_ptr<tk::plugins::DesktopIntegration> desktop_;
};

// The IP information's public sources, from the endpoints.
features::proxy::IpInfoSources ipInfoSources() {
  const auto& e = core::endpoints::current();
  features::proxy::IpInfoSources sources;
  auto named = [&e](const std::string& prefix, int count) {
    std::vector<std::string> addresses;
    for (int i = 1; i <= count; ++i) addresses.push_back(e.get(prefix + std::to_string(i)));
    return addresses;
  };
  sources.textSources = named("ip_text_source_", 7);
  sources.infoSources = named("ip_info_source_", 4);
  sources.dohResolvers = named("ip_doh_resolver_", 3);
  return sources;
}

// The account session's way of ending the connection.
class SeamsSessionConnection final : public features::auth::SessionConnection {
 public:
  explicit SeamsSessionConnection(connection::ConnectionSeams& seams) : seams_(seams) {}
  tk::Future<core::model::Either<tk::Unit>> abortConnection() override {
    return seams_.abortConnection();
  }

 private:
  connection::ConnectionSeams& seams_;
};

}  // namespace

void DesktopStartupServices::createState() {
  std::vector<tk::state::Override> overrides = {
      preferences::sharedPreferencesProvider.overrideWithValue(&bootstrap_->store()),
      app_info::appDirectoriesProvider.overrideWithValue(bootstrap_->directories()),
      features::connection::appliedOptionsFromConnection(),
      features::auth::accountSessionProvider.overrideWith(
          [this](tk::state::Ref&) -> std::shared_ptr<features::auth::AccountSession> {
            if (!accountSession_) throw std::logic_error("the account session is not made yet");
            return accountSession_;
          }),
      features::profile::profileRepositoryProvider.overrideWith(
          [this](tk::state::Ref&) -> std::shared_ptr<features::profile::ProfileRepository> {
            if (!profileRepository_) {
              throw std::logic_error("the profile repository is not loaded yet");
            }
            return profileRepository_;
          }),
      connection::ruleSetRefresherProvider.overrideWith([](tk::state::Ref& ref) {
        const auto& e = core::endpoints::current();
        auto manager = std::make_shared<connection::RuleSetManager>(
            connection::ruleSetDefinitions(
                {e.get("rule_set_geoip_cdn"), e.get("rule_set_geoip_raw"),
                 e.get("rule_set_geosite_cdn"), e.get("rule_set_geosite_raw")}),
            core::assets::AssetBundle::main(), ref.container().clock());
        return std::shared_ptr<connection::RuleSetRefresher>(
            std::make_shared<connection::RuleSetManagerRefresher>(
                manager, core::assets::AssetBundle::main()));
      }),
      // The repository bounds the look-up (kRuntimeRegionLimit); the resolver adds no limit.
      connection::runtimeRegionSourceProvider.overrideWith([this](tk::state::Ref& ref) {
        if (!httpClient_) throw std::logic_error("the HTTP client is not made yet");
        const auto& e = core::endpoints::current();
        return std::shared_ptr<connection::RuntimeRegionSource>(
            std::make_shared<connection::RuntimeRegionResolverSource>(
                std::make_shared<connection::RuntimeRegionResolver>(
                    connection::RuntimeRegionResolver::Dependencies{
                        .client = httpClient_->client(),
                        .paths = features::profile::ProfilePathResolver(
                            ref.watch(app_info::appDirectoriesProvider).workingDir),
                        .hostResolver = core::net::HostResolver::system(),
                        .cnPrefixes = core::utils::SrsGeoIpResolver::shared(),
                        .geoIp = core::utils::LocalGeoIpResolver::shared(),
                        .services = {{e.get("region_doh_resolver_1"),
                                      e.get("region_doh_resolver_2"),
                                      e.get("region_doh_resolver_3")},
                                     {e.get("region_country_service_1"),
                                      e.get("region_country_service_2")}},
                        .clock = ref.container().clock(),
                        .logger = logger::Logger::named("ConnectionRepositoryImpl")})));
      }),
      // The connection asks the proxies' repository whether nodes remain.
      features::connection::visibleNodesProvider.overrideWith(
          [](tk::state::Ref& ref) -> std::shared_ptr<features::connection::VisibleNodes> {
            return ref.watch(features::proxy::proxyRepositoryProvider);
          }),
      // The profile store lives as long as these services, which outlive the container.
      features::proxy::proxyRepositoryProvider.overrideWith(
          [this](tk::state::Ref& ref) -> std::shared_ptr<features::proxy::ProxyRepository> {
            if (!profileStore_) throw std::logic_error("the profile store is not loaded yet");
            if (!httpClient_) throw std::logic_error("the HTTP client is not made yet");
            auto repository = std::make_shared<features::proxy::ProxyRepositoryImpl>(
                ref.watch(singbox::singboxServiceProvider),
                std::shared_ptr<features::profile::ProfileDataSource>(std::shared_ptr<void>(),
                                                                      profileStore_.get()),
                features::profile::ProfilePathResolver(
                    ref.watch(app_info::appDirectoriesProvider).workingDir),
                ref.container().clock());
            repository->attachIpInfo({.client = httpClient_->client(),
                                      .hostResolver = core::net::HostResolver::system(),
                                      .cnPrefixes = core::utils::SrsGeoIpResolver::shared(),
                                      .geoIp = core::utils::LocalGeoIpResolver::shared(),
                                      .sources = ipInfoSources()});
            return repository;
          }),
      // The IP check follows the settings page's switch.
      features::proxy::autoCheckIpProvider.overrideWith([this](tk::state::Ref& ref) {
        if (!desktop_) throw std::logic_error("the general preferences are not made yet");
        auto& setting = desktop_->generalPreferences().autoCheckIp;
        const int id = setting.addListener([&ref](const bool&) { ref.invalidateSelf(); });
        ref.onDispose([&setting, id] { setting.removeListener(id); });
        return setting.state();
      }),
      connection::selectedOutboundInspectorProvider.overrideWithValue(
          std::shared_ptr<const connection::SelectedOutboundInspector>(
              std::make_shared<connection::ProfileOutboundInspector>()))};
  // A session the server ends aborts the connection through the same seam as the quit path (it
  // does nothing until the core bridge is ready).
  overrides.push_back(features::auth::sessionConnectionProvider.overrideWith(
      [this](tk::state::Ref&) -> std::shared_ptr<features::auth::SessionConnection> {
        if (!connectionSeams_) return nullptr;
        return std::make_shared<SeamsSessionConnection>(*connectionSeams_);
      }));
  if (auto desktop = host_.registry().find<tk::plugins::DesktopIntegration>()) {
    overrides.push_back(features::config_option::optionsClipboardProvider.overrideWithValue(
        std::make_shared<DesktopOptionsClipboard>(desktop)));
    overrides.push_back(features::profile::overview::profileClipboardProvider.overrideWithValue(
        features::profile::overview::ClipboardWriter([desktop](const std::string& text) {
          desktop->setClipboardText(text);
          return tk::makeReadyFuture();
        })));
  }
  container_ = std::make_unique<tk::state::Container>(std::move(overrides));
  serviceMode_ = std::make_unique<features::system_tray::ConfigServiceModeSetting>(*container_);
  connectionSeams_ = std::make_unique<connection::ConnectionSeams>(*container_);
}

tk::state::Container& DesktopStartupServices::container() {
  if (!container_) throw std::logic_error("the app's providers are made with the window");
  return *container_;
}

DesktopStartupServices::DesktopStartupServices(tk::uiengine::AppHost& host)
    : host_(host), window_(host.registry().find<tk::plugins::WindowManager>()) {}

tk::Future<void> DesktopStartupServices::createWindowController() {
  if (bootstrap_ == nullptr) throw std::logic_error("the start-up services are not attached");
  createState();
  DesktopSeams seams;
  seams.serviceMode = serviceMode_.get();
  seams.trayConnection = connectionSeams_.get();
  seams.quitConnection = connectionSeams_.get();
  seams.account = &accountClose_;
  desktop_ = std::make_unique<DesktopServices>(
      host_, bootstrap_->store(), *bootstrap_->localePreferences(), bootstrap_->appInfo(), seams);
  return desktop_->window().build();
}

void DesktopStartupServices::openWindow() {
  if (!desktop_) return;
  desktop_->window().open(false).catchError(
      [](std::exception_ptr e) { logger::Logger::bootstrap().error("cannot show the window", e); });
}

tk::Future<void> DesktopStartupServices::createAutoStartService() {
  return desktop_->autoStart().build().then([](bool) {});
}

tk::Future<void> DesktopStartupServices::initCoreBridge() {
  // The connection notifier sets the core up when it is built: only once the bridge is loaded.
  return startup::initCoreBridge(container()).then([this] { connectionSeams_->attach(); });
}

tk::Future<StepResult> DesktopStartupServices::createProfileRepository() {
  const auto dirs = bootstrap_->directories();
  database_ = std::make_unique<core::database::AppDatabase>([base = dirs.baseDir] { return base; });
  profileStore_ = std::make_unique<features::profile::ProfileDao>(*database_);
  httpClient_ = std::make_unique<core::http_client::SharedHttpClient>(bootstrap_->appInfo(),
                                                                      bootstrap_->store());
  tk::state::Container* c = &container();
  features::profile::CurrentOptions options = [c] {
    return c->read(features::config_option::configOptionRepositoryProvider)
        ->currentOptions()
        .then([](const singbox::SingboxConfigOption& o) { return o.toJson(); });
  };
  auto repository = std::make_shared<features::profile::ProfileRepositoryImpl>(
      *profileStore_, features::profile::ProfilePathResolver(dirs.workingDir),
      c->read(singbox::singboxServiceProvider), std::move(options), httpClient_->client());
  return repository->init().then(
      [this,
       repository](const features::profile::ProfileResult<tk::Unit>& r) -> tk::Future<StepResult> {
        if (!r) return tk::makeValueFuture(StepResult(std::unexpected(r.error())));
        profileRepository_ = repository;
        createAccountSession();
        // What a sign-out could not remove goes before the window offers to connect with it.
        return accountSession_->auth().leftoversRemoved().then(
            [] { return StepResult(tk::Unit{}); });
      });
}

void DesktopStartupServices::createAccountSession() {
  // The session's messages follow the window's language; before the window's services exist,
  // the language of the start.
  auto translations = core::localization::buildSync(bootstrap_->localePreferences()->state());
  if (!translations)
    translations = core::localization::buildSync(core::localization::AppLocale::en);
  if (!translations) throw std::runtime_error("no English texts: " + translations.error());
  accountTranslations_ = std::move(*translations);
  sessionConnection_ = std::make_unique<features::auth::ProvidedSessionConnection>(container());
  const auto dirs = bootstrap_->directories();
  features::auth::AccountSessionDeps deps;
  deps.store = &bootstrap_->store();
  deps.profiles = profileRepository_.get();
  deps.rows = profileStore_.get();
  deps.workingDir = dirs.workingDir;
  deps.appDir = dirs.baseDir;
  deps.translations = [this]() -> const core::localization::Translations& {
    return desktop_ ? desktop_->translations() : *accountTranslations_;
  };
  deps.connection = sessionConnection_.get();
  deps.appVersion = [version = bootstrap_->appInfo().version] { return version; };
  deps.profileName = core::app_info::build::kClientProfileName;
  deps.clock = &container().clock();
  accountSession_ = std::make_shared<features::auth::AccountSession>(std::move(deps));
  // The start does not wait for the desktop's secret service: when it answers later (a prompt
  // answered after the window came up), the session reads what it could not read at its start.
  bootstrap_->secretsOpened().then(
      [session = std::weak_ptr<features::auth::AccountSession>(accountSession_)] {
        if (auto live = session.lock()) live->auth().secretsOpened();
      });
  storeRepository_ = features::product::makeSessionProductRepository(accountSession_->access());
  accountClose_.attach(accountSession_.get());
}

tk::Future<StepResult> DesktopStartupServices::activeProfile() {
  return container()
      .read(features::profile::profileRepositoryProvider)
      ->watchActiveProfile()
      .first()
      .then([](const features::profile::ProfileResult<
                std::optional<features::profile::ProfileEntity>>& r) -> StepResult {
        if (!r) return std::unexpected(r.error());
        return tk::Unit{};
      });
}

tk::Future<void> DesktopStartupServices::createSystemTray() { return desktop_->buildTray(); }

tk::Future<StepResult> DesktopStartupServices::createLogsRepository(
    const app_info::AppDirectoriesEntity&) {
  // The repository empties both log files; a failure stops the start-up.
  return container()
      .future(features::log::logRepositoryProvider)
      .then([](const core::model::Either<std::shared_ptr<features::log::LogRepository>>& r)
                -> StepResult {
        if (!r) return std::unexpected(r.error());
        return tk::Unit{};
      });
}

void DesktopStartupServices::runRootView() {
  if (bootstrap_ == nullptr || !desktop_) {
    throw std::logic_error("the root view runs without its start-up");
  }
  // The plug-ins live in the registry for as long as the view, which outlives the app.
  theme_ = std::make_unique<theme::AppThemeService>(
      bootstrap_->store(), host_.registry().find<tk::plugins::DesktopIntegration>().get(),
      host_.registry().find<tk::plugins::AccentColorSource>().get());
  // The icons the desktop's theme lacks (the store's payment types) come with the app.
  theme::addAppIcons(core::assets::AssetBundle::main().root());
  features::app::AppServices services;
  services.general = &desktop_->generalPreferences();
  services.proxies = &container();
  services.locale = bootstrap_->localePreferences();
  services.deepLinks = &deepLinks_;
  services.appInfo = bootstrap_->appInfo();
  services.profiles = profileScreens().pages();
  services.profiles.remainingTrafficIndicator = [](double ratio) -> Gtk::Widget* {
    return Gtk::make_managed<features::stats::RemainingTrafficIndicator>(ratio);
  };
  intro_ = std::make_unique<IntroServices>(
      IntroServices::Deps{.container = &container(),
                          .locale = bootstrap_->localePreferences(),
                          .general = &desktop_->generalPreferences(),
                          .analytics = bootstrap_->analytics(),
                          .timeZone = host_.registry().find<tk::plugins::TimeZoneSource>().get()});
  services.intro = intro_->page();
  // The account, logs and about pages open links through the desktop; failures are only logged.
  urlLauncher_ = std::make_unique<utils::GioUrlLauncher>();
  uriUtils_ = std::make_unique<utils::UriUtils>(
      *urlLauncher_,
      [](utils::UriLogLevel level, std::string_view message, std::string_view error) {
        const auto& log = logger::Logger::named("UriUtils");
        std::string line(message);
        if (!error.empty()) line += ": " + std::string(error);
        if (level == utils::UriLogLevel::warning) {
          log.warning(line);
        } else {
          log.debug(line);
        }
      });
  if (accountSession_) {
    services.account.session = accountSession_.get();
    services.account.products = storeRepository_.get();
    services.account.launch = [uri = uriUtils_.get()](const std::string& url) {
      return uri->tryLaunch(url);
    };
    services.account.webHost = core::endpoints::current().get("web_host");
  }
  services.options = container_.get();
  services.settings.general = &desktop_->generalPreferences();
  services.settings.locale = bootstrap_->localePreferences();
  services.settings.theme = &theme_->preferences();
  services.settings.autoStart = &desktop_->autoStart();
  services.settings.analytics = bootstrap_->analytics();
  createUpdateCheck();
  services.appUpdate = appUpdate_.get();
  services.home = homePageServices();
  auto* uris = uriUtils_.get();
  services.logs.container = &container();
  services.logs.logDirectory = container().read(features::log::logPathResolverProvider).directory();
  services.logs.openFile = [uris](const std::string& uri) { uris->tryShareOrLaunchFile(uri); };
  services.logs.colors = core::theme::AppSkinPalettes::resolve().lightSemanticColors;
  const auto& endpoints = core::endpoints::current();
  services.about.container = &container();
  services.about.appInfo = bootstrap_->appInfo();
  services.about.termsUrl = endpoints.get("terms_url");
  services.about.privacyUrl = endpoints.get("privacy_url");
  services.about.supportEmail = endpoints.get("support_email");
  services.about.wechatOfficialAccount = endpoints.get("wechat_official_account");
  try {
    services.about.logo = core::assets::AssetBundle::main().path("assets/images/logo.svg");
  } catch (const std::exception& e) {
    // A build without the logo shows a stock icon in its place.
    logger::Logger::named("AboutPage").warning(std::string("no logo: ") + e.what());
  }
  services.about.launch = [uris](const std::string& uri) { uris->tryLaunch(uri); };
  services.about.copy = [](const std::string& text, std::function<void()> done) {
    Gtk::Clipboard::get()->set_text(text);
    done();
  };
  services.about.toast = [](const std::string& message, core::notification::AlertType type) {
    core::notification::CustomToast(message, type).show();
  };
  rootView_ = std::make_unique<features::app::App>(std::move(services));
  startUpdatePrompt();
  profileLinks_ = std::make_unique<RootViewLinks>(*rootView_);
  RootViewHooks hooks;
  hooks.shellMounted = [app = rootView_.get()] { return app->rootScaffold().stateKey.isMounted(); };
  hooks.profileLinks = profileLinks_.get();
  // The connection's messages live as long as the root view.
  auto* connectionMessages = Gtk::make_managed<connection::ConnectionWrapper>(
      container(),
      [this]() -> const core::localization::Translations& { return desktop_->translations(); },
      rootView_->widget());
  host_.view().setContent(desktop_->wrap(*connectionMessages, std::move(hooks)));
}

features::home::HomePageServices DesktopStartupServices::homePageServices() {
  features::home::HomePageServices home;
  tk::state::Container* c = &container();
  home.container = c;
  home.hasExperimentalFeatures = [c] {
    return c->read(features::config_option::ConfigOptions::hasExperimentalFeatures);
  };
  home.showExperimentalNotice = [this](Gtk::Widget& from) {
    return connection::showExperimentalFeatureNotice(
               from, bootstrap_->store(), desktop_->translations(),
               [this] { router::ConfigOptionsRoute().push(rootView_->router()); })
        .then([](const std::optional<bool>& answer) { return answer.value_or(false); });
  };
  home.theme = [this] { return theme_->controller().current(); };
  home.serverCard = [this, c] {
    return features::proxy::buildActiveProxyPanel(*c, desktop_->translations());
  };
  home.delayIndicator = [this, c] {
    return features::proxy::buildActiveProxyDelayIndicator(*c, desktop_->translations());
  };
  const features::profile::ProfilePagesServices profiles = profileScreens().pages();
  if (features::auth::ClientAuthNotifier* account = profileScreens().account()) {
    home.signedIn = [account] { return account->state().signedIn(); };
    home.watchAccount = [account](std::function<void()> changed) {
      return account->changes().listen(
          [changed](const features::auth::ClientAuthState&) { changed(); });
    };
    home.logout = [account] { account->logout(true); };
  }
  home.updateProfile = profiles.updateProfile;
  home.updating = profiles.updating;
  home.watchUpdates = profiles.watchUpdates;
  if (accountSession_) {
    home.sessionNotice = [this]() -> Gtk::Widget* {
      return Gtk::make_managed<features::auth::ClientSessionNotice>(
          accountSession_->auth(), desktop_->translations(),
          [this] { router::ClientLoginRoute().push(rootView_->router()); });
    };
  }
  // Made with the root view, before its pages.
  home.openUri = [this](const std::string& uri) { uriUtils_->tryLaunch(uri); };
  return home;
}

ProfileScreenServices& DesktopStartupServices::profileScreens() {
  if (!profileScreens_) {
    profileScreens_ = std::make_unique<ProfileScreenServices>(ProfileScreenServices::Deps{
        .container = &container(),
        .store = &bootstrap_->store(),
        .general = &desktop_->generalPreferences(),
        .locale = bootstrap_->localePreferences(),
        .account = accountSession_ ? &accountSession_->auth() : nullptr,
        .window = [this]() -> Gtk::Window* {
          return rootView_ ? dynamic_cast<Gtk::Window*>(rootView_->widget().get_toplevel())
                           : nullptr;
        }});
  }
  return *profileScreens_;
}

void DesktopStartupServices::createUpdateCheck() {
  if (!httpClient_) return;
  namespace app_update = features::app_update;
  const auto& e = core::endpoints::current();
  updateRepository_ = std::make_unique<app_update::AppUpdateRepositoryImpl>(
      httpClient_->client(),
      app_update::AppUpdateRepositoryImpl::Endpoints{
          e.get("update_manifest"), e.get("update_heartbeat"), e.get("update_installations")});
  const auto& info = bootstrap_->appInfo();
  appUpdate_ = std::make_unique<app_update::AppUpdateNotifier>(
      *updateRepository_, bootstrap_->store(),
      app_update::AppUpdateNotifier::RunningApp{info.version, info.buildNumber});
}

void DesktopStartupServices::startUpdatePrompt() {
  namespace app_update = features::app_update;
  if (!appUpdate_) return;
  const auto& info = bootstrap_->appInfo();
  app_update::AppUpdatePrompt::Options prompt;
  prompt.presentVersion = info.presentVersion();
  prompt.parent = [this]() -> Gtk::Window* {
    auto* top =
        rootView_ ? dynamic_cast<Gtk::Window*>(rootView_->widget().get_toplevel()) : nullptr;
    return top != nullptr && top->get_is_toplevel() ? top : nullptr;
  };
  prompt.translations = [this]() -> const core::localization::Translations& {
    return desktop_->translations();
  };
  prompt.open = [](const std::string& url) {
    static utils::GioUrlLauncher launcher;
    utils::UriUtils uri(launcher, logUri);
    return uri.tryLaunch(url);
  };
  updatePrompt_ = std::make_unique<app_update::AppUpdatePrompt>(*appUpdate_, std::move(prompt));
  updatePrompt_->rootViewBuilt();
}

void DesktopStartupServices::showStartupFailure(const core::model::PresentationPair& reason) {
  host_.view().setContent(message("Vexlane could not start", reason));
  if (window_ && window_->show()) return;
  // Without a window to show the reason in, end the process rather than linger unseen.
  std::exit(1);
}

void DesktopStartupServices::refuseSecondInstance(const core::model::PresentationPair& reason) {
  // The reason goes to standard error and to a dialog of its own (the app's window stays
  // hidden); the process ends once the user has read it.
  std::string text = reason.type;
  if (reason.message) text += "\n" + *reason.message;
  std::fprintf(stderr, "Vexlane could not start: %s\n", text.c_str());
  std::fflush(stderr);
  auto* dialog = new Gtk::MessageDialog("Vexlane could not start", false, Gtk::MESSAGE_ERROR,
                                        Gtk::BUTTONS_OK, true);
  dialog->set_title("Vexlane could not start");
  dialog->set_secondary_text(text);
  dialog->signal_response().connect([](int) { std::exit(1); });
  dialog->signal_delete_event().connect([](GdkEventAny*) -> bool { std::exit(1); });
  dialog->show();
}

}  // namespace app::startup
