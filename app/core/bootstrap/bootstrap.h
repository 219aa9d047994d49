// The app's start-up sequence: logging, then the named steps one after another (directories, app
// info, preferences, crash reporting, preference migration, locale, window, launch at login, logs,
// log level, profiles, deep links, the core bridge, the tray), then the root view. Every step is
// logged ("initializing [label]", then "[label] initialized in Nms" or "[label] error
// initializing"); a failing plain step ends the sequence, a failing or late safe step is skipped.
// A preferences file that cannot be read, or whose migration fails, is kept aside and the start
// goes on with every default (secrets a missing secret service cannot clear stay in it), told in
// app.log and through the in-app messages once the log and the window are set up.
// The step runner turns a step's error, or the failure value a step answers, into the step's
// failure, once; the sequence answers the failure of the plain step that ended it. When the
// sequence ends in a failure (or breaks between the steps), it is logged and
// `StartupServices::showStartupFailure` makes it visible, a failure value as its translated
// (title, message) in the start-up's language, so no invisible process is left behind. Main loop
// thread only.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/analytics/analytics_controller.h"
#include "app/core/app_info/app_info.h"
#include "app/core/localization/locale_preferences.h"
#include "app/core/logger/logger_controller.h"
#include "app/core/model/failures.h"
#include "app/core/preferences/general_preferences.h"
#include "app/core/preferences/shared_preferences.h"
#include "toolkit/async/future.h"
#include "toolkit/async/result.h"
#include "toolkit/prefs/secret_store.h"

namespace app::core::bootstrap {

// What a step answers when it can meet a failure a user is shown: done, or that failure.
using StepResult = tk::Result<tk::Unit, model::FailurePtr>;

// The services of the later subsystems that start-up creates, and the desktop around the app.
// The desktop implementation uses the real ones where they exist.
class StartupServices {
 public:
  virtual ~StartupServices() = default;
  // Prepares the still hidden window.
  virtual tk::Future<void> createWindowController() = 0;
  // Shows the window without taking the focus.
  virtual void openWindow() = 0;
  virtual tk::Future<void> createAutoStartService() = 0;
  // Empties (or creates) box.log and app.log in the working directory.
  virtual tk::Future<StepResult> createLogsRepository(
      const app_info::AppDirectoriesEntity& dirs) = 0;
  virtual tk::Future<StepResult> createProfileRepository() = 0;
  // The first value of the active profile.
  virtual tk::Future<StepResult> activeProfile() = 0;
  virtual tk::Future<void> deepLinkService() = 0;
  // Binds the core library; records a failure instead of raising it.
  virtual tk::Future<void> initCoreBridge() = 0;
  virtual tk::Future<void> createSystemTray() = 0;
  virtual void runRootView() = 0;
  // Start-up failed: show the reason (a title, and a message when there is one) in a minimal
  // window, or end the process.
  virtual void showStartupFailure(const model::PresentationPair& reason) = 0;
  // Another process runs the app on the same data folder: tell the user why this one ends, then
  // end it. Nothing of the folder has been touched.
  virtual void refuseSecondInstance(const model::PresentationPair& reason) {
    showStartupFailure(reason);
  }
};

struct BootstrapOptions {
  StartupServices* services = nullptr;
  tk::Clock* clock = &tk::Clock::system();
  tk::prefs::SecretStore* secrets = nullptr;
  std::shared_ptr<logger::ConsolePrinter> console{};
  std::vector<localization::DeviceLocale> deviceLocales{};
  std::string reportingKey{};                             // trimmed; empty: nothing is reported
  analytics::ReportingClient* reportingClient = nullptr;  // none in this build
};

// The plain step that ended the start-up, and what it raised or the failure it answered (one of
// the two).
struct StartupFailure {
  std::string step;
  std::exception_ptr error;
  model::FailurePtr failure;
};
using StartupResult = tk::Result<tk::Unit, StartupFailure>;

class Bootstrap {
 public:
  explicit Bootstrap(BootstrapOptions options);
  ~Bootstrap();

  // The sequence; answers the failure of the plain step that failed.
  tk::Future<StartupResult> lazyBootstrap();
  // The sequence, with a failure logged and shown through the services.
  tk::Future<void> start();

  // What the steps built (valid once their steps ran).
  const app_info::AppDirectoriesEntity& directories() const { return directories_; }
  const app_info::AppInfoEntity& appInfo() const { return appInfo_; }
  preferences::Store& store() const { return *store_; }
  localization::LocalePreferences* localePreferences() const { return locale_.get(); }
  analytics::AnalyticsController* analytics() const { return analytics_.get(); }
  // The opening of the secret store, begun by the preferences step and not awaited by the start:
  // it completes when the desktop's secret service answers (maybe after a prompt, maybe never),
  // with an error when it refused. Valid once the preferences step ran.
  tk::Future<void> secretsOpened() const { return secretsOpened_; }

  // The step runners: `limit` bounds the wait for the step (the step's work is not cancelled).
  // `init` answers a step's error, the failure value it answered, or its time running out as the
  // step's failure, logged once; `safeInit` skips a failing or late step.
  tk::Future<StartupResult> init(std::string label, std::function<tk::Future<StepResult>()> step,
                                 std::optional<tk::Duration> limit = std::nullopt);
  tk::Future<StartupResult> init(std::string label, std::function<tk::Future<void>()> step,
                                 std::optional<tk::Duration> limit = std::nullopt);
  tk::Future<void> safeInit(std::string label, std::function<tk::Future<StepResult>()> step,
                            tk::Duration limit);
  tk::Future<void> safeInit(std::string label, std::function<tk::Future<void>()> step,
                            tk::Duration limit);

 private:
  // Starts opening the secret store and loads the preferences over it at once.
  tk::Future<void> loadPreferences();
  void migratePreferences();
  // Tells the log and the window that the settings started from their defaults, and where the
  // unreadable file was kept.
  void reportDamagedPreferences(const preferences::DamagedPreferences& damaged);
  // What the failure screen shows for `failure`: a failure value in the start-up's language (the
  // locale chosen so far, else English), an error as its text.
  model::PresentationPair presentFailure(const StartupFailure& failure) const;

  BootstrapOptions o_;
  app_info::AppDirectoriesEntity directories_;
  app_info::AppInfoEntity appInfo_;
  tk::Future<void> secretsOpened_;
  std::unique_ptr<preferences::Store> store_;
  std::optional<preferences::DamagedPreferences> damagedPreferences_;
  std::unique_ptr<preferences::PreferenceTextStoreAdapter> textStore_;
  std::unique_ptr<localization::LocalePreferences> locale_;
  std::unique_ptr<analytics::AnalyticsController> analytics_;
};

// Installs the uncaught-error hook (an error line on the "app" logger before the process ends).
void installErrorHooks();

}  // namespace app::core::bootstrap
