#include "app/core/bootstrap/desktop_startup_services.h"

#include <glibmm/markup.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include "app/core/bootstrap/core_bridge_step.h"
#include "app/core/logger/logger.h"
#include "app/core/preferences/preference_provider.h"
#include "app/core/router/routes.h"
#include "app/features/config_option/notifier/config_option_notifier.h"
#include "app/features/log/data/log_repository.h"
#include "toolkit/plugins/gtk_integration/gtk_integration.h"

namespace app::core::bootstrap {
namespace {

Gtk::Widget& message(const std::string& title, const std::string& detail) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  auto* heading = Gtk::make_managed<Gtk::Label>();
  heading->set_markup("<big><b>" + Glib::Markup::escape_text(title) + "</b></big>");
  box->pack_start(*heading, Gtk::PACK_SHRINK);
  if (!detail.empty()) {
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

}  // namespace

void DesktopStartupServices::createState() {
  std::vector<tk::state::Override> overrides = {
      preferences::sharedPreferencesProvider.overrideWithValue(&bootstrap_->store())};
  if (auto desktop = host_.registry().find<tk::plugins::DesktopIntegration>()) {
    overrides.push_back(features::config_option::optionsClipboardProvider.overrideWithValue(
        std::make_shared<DesktopOptionsClipboard>(desktop)));
  }
  state_ = std::make_unique<tk::state::Container>(std::move(overrides));
  serviceMode_ = std::make_unique<features::system_tray::ConfigServiceModeSetting>(*state_);
}

DesktopStartupServices::DesktopStartupServices(tk::uiengine::AppHost& host)
    : host_(host), window_(host.registry().find<tk::plugins::WindowManager>()) {}

tk::Future<void> DesktopStartupServices::createWindowController() {
  if (bootstrap_ == nullptr) throw std::logic_error("the start-up services are not attached");
  createState();
  features::window::DesktopSeams seams;
  seams.serviceMode = serviceMode_.get();
  desktop_ = std::make_unique<features::window::DesktopServices>(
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
  return bootstrap::initCoreBridge(container_);
}

tk::Future<void> DesktopStartupServices::createSystemTray() { return desktop_->buildTray(); }

tk::Future<void> DesktopStartupServices::createLogsRepository(
    const app_info::AppDirectoriesEntity&) {
  // The repository empties both log files; a failure stops the start-up.
  return container_.future(features::log::logRepositoryProvider).then([](const auto&) {});
}

void DesktopStartupServices::runRootView() {
  if (bootstrap_ == nullptr || !desktop_) {
    throw std::logic_error("the root view runs without its start-up");
  }
  // The plug-ins live in the registry for as long as the view, which outlives the app.
  theme_ = std::make_unique<theme::AppThemeService>(
      bootstrap_->store(), host_.registry().find<tk::plugins::DesktopIntegration>().get(),
      host_.registry().find<tk::plugins::AccentColorSource>().get());
  features::app::AppServices services;
  services.general = &desktop_->generalPreferences();
  services.locale = bootstrap_->localePreferences();
  services.deepLinks = &deepLinks_;
  services.appInfo = bootstrap_->appInfo();
  rootView_ = std::make_unique<features::app::App>(std::move(services));
  profileLinks_ = std::make_unique<RootViewLinks>(*rootView_);
  features::window::RootViewHooks hooks;
  hooks.shellMounted = [app = rootView_.get()] { return app->rootScaffold().stateKey.isMounted(); };
  hooks.profileLinks = profileLinks_.get();
  host_.view().setContent(desktop_->wrap(rootView_->widget(), std::move(hooks)));
}

void DesktopStartupServices::showStartupFailure(const std::string& reason) {
  host_.view().setContent(message("Vexlane could not start", reason));
  if (window_ && window_->show()) return;
  // Without a window to show the reason in, end the process rather than linger unseen.
  std::exit(1);
}

}  // namespace app::core::bootstrap
