// The app library's entry point: starts the start-up sequence on the main loop and returns.
#include "toolkit/uiengine/app_entry.h"

#include <clocale>
#include <cstdlib>
#include <memory>

#include "app/core/localization/app_locale.h"
#include "app/core/logger/logger.h"
#include "app/startup/desktop_startup_services.h"

namespace {

struct App {
  std::unique_ptr<tk::prefs::SecretStore> secrets;
  std::unique_ptr<app::startup::DesktopStartupServices> services;
  std::unique_ptr<app::core::bootstrap::Bootstrap> bootstrap;
};

std::vector<app::core::localization::DeviceLocale> deviceLocales() {
  std::vector<app::core::localization::DeviceLocale> out;
  for (auto var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    if (auto l = app::core::localization::parseLocaleName(v)) out.push_back(*l);
    break;
  }
  return out;
}

}  // namespace

extern "C" void vexlane_app_main(tk::uiengine::AppHost* host) {
  try {
    app::core::bootstrap::installErrorHooks();
    // The app lives as long as the process.
    auto* app = new App();
    app->secrets = std::make_unique<tk::prefs::LibsecretStore>("app.vexlane.com.Preferences");
    app->services = std::make_unique<app::startup::DesktopStartupServices>(*host);
    app::core::bootstrap::BootstrapOptions options;
    options.services = app->services.get();
    options.secrets = app->secrets.get();
    options.deviceLocales = deviceLocales();
    options.reportingKey = app::core::app_info::crashReportKey();
    app->bootstrap = std::make_unique<app::core::bootstrap::Bootstrap>(std::move(options));
    app->services->setBootstrap(app->bootstrap.get());
    app->bootstrap->start();
  } catch (const std::exception& e) {
    app::core::logger::Logger::app().error(std::string("Uncaught start-up error: ") + e.what());
  }
}
