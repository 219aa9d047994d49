#include "app/core/bootstrap/bootstrap.h"

#include <chrono>

#include "app/core/app_info/instance_lock.h"
#include "app/core/endpoints/endpoints.h"
#include "app/core/localization/translations.h"
#include "app/core/notification/user_messages.h"
#include "app/core/preferences/preferences_migration.h"
#include "app/core/preferences/shared_preferences.h"

namespace app::core::bootstrap {
namespace {

using logger::Logger;
using namespace std::chrono_literals;

tk::Future<void> done() { return tk::makeReadyFuture(); }

// The label of the core bridge's step.
constexpr char kCoreLabel[] = "tarnwick core";

}  // namespace

Bootstrap::Bootstrap(BootstrapOptions options) : o_(std::move(options)) {}
Bootstrap::~Bootstrap() = default;

tk::Future<StartupResult> Bootstrap::init(std::string label,
                                          std::function<tk::Future<StepResult>()> step,
                                          std::optional<tk::Duration> limit) {
  auto& log = Logger::bootstrap();
  log.info("initializing [" + label + "]");
  tk::Clock& clock = *o_.clock;
  const auto started = clock.now();
  tk::Future<StepResult> running;
  try {
    running = step();
  } catch (...) {
    running = tk::makeErrorFuture<StepResult>(std::current_exception());
  }
  if (limit) running = running.timeout(*limit, clock);
  return running
      .then([&log, &clock, label, started](const StepResult& r) -> StartupResult {
        if (!r) {
          log.error("[" + label + "] error initializing", r.error());
          return std::unexpected(StartupFailure{label, nullptr, r.error()});
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
        log.debug("[" + label + "] initialized in " + std::to_string(ms.count()) + "ms");
        return tk::Unit{};
      })
      .catchError([&log, label](std::exception_ptr e) -> StartupResult {
        // The one place a step's error is caught: it becomes the step's failure.
        log.error("[" + label + "] error initializing", e);
        return std::unexpected(StartupFailure{label, e, nullptr});
      });
}

tk::Future<StartupResult> Bootstrap::init(std::string label, std::function<tk::Future<void>()> step,
                                          std::optional<tk::Duration> limit) {
  return init(
      std::move(label),
      [step = std::move(step)] { return step().then([] { return StepResult(tk::Unit{}); }); },
      limit);
}

tk::Future<void> Bootstrap::safeInit(std::string label,
                                     std::function<tk::Future<StepResult>()> step,
                                     tk::Duration limit) {
  return init(std::move(label), std::move(step), limit).then([](const StartupResult&) {});
}

tk::Future<void> Bootstrap::safeInit(std::string label, std::function<tk::Future<void>()> step,
                                     tk::Duration limit) {
  return init(std::move(label), std::move(step), limit).then([](const StartupResult&) {});
}

tk::Future<void> Bootstrap::loadPreferences() {
  // The desktop's secret service may prompt for a keyring (before the window exists) or not
  // answer at all: the start does not wait for it. Until it answers the secrets read as on a
  // desktop without one; what the start read of them is read again once it has.
  secretsOpened_ = o_.secrets->open();
  secretsOpened_.onComplete([](const tk::Future<void>& opened) {
    if (opened.hasError()) {
      Logger::bootstrap().warning("the secret store is unavailable", opened.error());
    }
  });
  store_ = preferences::loadSharedPreferences(directories_.baseDir, *o_.secrets,
                                              o_.clock->wallNow(), &damagedPreferences_);
  return tk::makeReadyFuture();
}

void Bootstrap::migratePreferences() {
  auto& log = Logger::bootstrap();
  try {
    preferences::PreferencesMigration(*store_).migrate();
  } catch (...) {
    const auto error = std::current_exception();
    log.error("preferences migration failed", error);
    // The settings are the user's: a copy of the file is kept, as an unreadable one is, before
    // the store is emptied. Without a file there is nothing to keep.
    const auto file = directories_.baseDir / preferences::kPreferencesFileName;
    auto keptAs = directories_.baseDir / preferences::damagedPreferencesName(o_.clock->wallNow());
    std::error_code ec;
    // An unreadable file kept aside in the same second already has that name.
    if (std::filesystem::exists(keptAs, ec)) keptAs += ".migration";
    const bool stored = std::filesystem::exists(file, ec);
    if (stored && !std::filesystem::copy_file(file, keptAs, ec)) {
      throw std::runtime_error("cannot keep the preferences aside as " + keptAs.string() + ": " +
                               ec.message());
    }
    log.info("clearing preferences");
    // A desktop without a secret service cannot remove the secrets now; that must not stop the
    // start, which goes on with the file emptied.
    std::string secretsKept;
    if (!store_->clear(&secretsKept)) throw std::runtime_error("cannot clear the preferences");
    if (!secretsKept.empty())
      log.warning("the stored secrets could not be cleared: " + secretsKept);
    if (stored) {
      damagedPreferences_ = preferences::DamagedPreferences{
          keptAs, logger::describeError(error), preferences::DamagedPreferences::Cause::migration};
    }
  }
}

void Bootstrap::reportDamagedPreferences(const preferences::DamagedPreferences& damaged) {
  using Cause = preferences::DamagedPreferences::Cause;
  const std::string kept = damaged.keptAs.string();
  const std::string name = preferences::kPreferencesFileName;
  const bool migration = damaged.cause == Cause::migration;
  Logger::bootstrap().error(
      name + (migration ? " could not be updated (" : " could not be read (") + damaged.reason +
      "); it was kept as " + kept + " and every setting starts from its default");
  const std::string what = migration
                               ? "The settings could not be updated for this version and have "
                                 "been kept as "
                               : "The settings file was damaged and has been kept as ";
  notification::InAppNotificationController().showErrorDialog(
      {migration ? "Settings could not be updated" : "Settings could not be read",
       what + kept +
           ". The app started with default settings; set them again, or quit the app and put a "
           "good copy back as " +
           name + "."});
}

tk::Future<StartupResult> Bootstrap::lazyBootstrap() {
  auto& log = Logger::bootstrap();
  StartupServices& services = *o_.services;
  tk::Clock& clock = *o_.clock;

  logger::LoggerController::preInit(o_.console);
  const auto started = clock.now();
  StartupResult step;

  // Before anything in the folder is touched: a second instance must not tidy, log or write there.
  if (auto locked = app_info::lockDataFolder(app_info::applicationSupportDirectory()); !locked) {
    log.error("[instance lock] " + locked.error());
    services.refuseSecondInstance({locked.error(), std::nullopt});
    co_return tk::Unit{};
  }
  step = co_await init("directories", [this] {
    auto dirs = app_info::AppDirectories::build();
    if (!dirs) throw std::runtime_error(dirs.error());
    directories_ = *dirs;
    return done();
  });
  if (!step) co_return step;
  logger::LoggerController::init(directories_.workingDir / "app.log", o_.console);

  // Service addresses come first: a broken VEXLANE_ENDPOINTS file stops the start with its reason
  // instead of letting a later step reach the wrong host.
  step = co_await init("endpoints", [] {
    auto loaded = endpoints::Endpoints::fromEnvironment();
    if (!loaded) throw std::runtime_error(loaded.error());
    if (auto notice = loaded->placeholderNotice()) Logger::bootstrap().warning(*notice);
    endpoints::setCurrent(std::move(*loaded));
    return done();
  });
  if (!step) co_return step;
  step = co_await init("app info", [this] {
    appInfo_ = app_info::AppInfo::build(app_info::Environment::prod);
    return done();
  });
  if (!step) co_return step;
  step = co_await init("preferences", [this] { return loadPreferences(); });
  if (!step) co_return step;

  analytics_ = std::make_unique<analytics::AnalyticsController>(*store_, appInfo_, o_.reportingKey,
                                                                o_.reportingClient);
  if (analytics_->state() == analytics::AnalyticsController::State::on) {
    step = co_await init("analytics", [this] {
      analytics_->enableAnalytics();
      return done();
    });
    if (!step) co_return step;
  }

  step = co_await init("preferences migration", [this] {
    migratePreferences();
    return done();
  });
  if (!step) co_return step;

  step = co_await init("translations locale preload", [this] {
    textStore_ = std::make_unique<preferences::PreferenceTextStoreAdapter>(*store_);
    locale_ = std::make_unique<localization::LocalePreferences>(
        *textStore_, o_.deviceLocales, [](std::string_view message, std::string_view error) {
          Logger::named("LocalePreferences")
              .error(std::string(message) + ": " + std::string(error));
        });
    auto loaded = localization::preloadTranslations(*locale_);
    if (!loaded) throw std::runtime_error(loaded.error());
    return done();
  });
  if (!step) co_return step;

  const bool debugMode = preferences::PreferencesEntry<bool>(*store_, "debug_mode", false).read();

  step =
      co_await init("window controller", [&services] { return services.createWindowController(); });
  if (!step) co_return step;

  const bool silentStart =
      preferences::PreferencesEntry<bool>(*store_, "silent_start", false).read();
  log.debug(std::string("silent start [") + (silentStart ? "Enabled" : "Disabled") + "]");
  if (silentStart) {
    log.debug("silent start, remain hidden accessible via tray");
  } else {
    services.openWindow();
  }

  step = co_await init("auto start service",
                       [&services] { return services.createAutoStartService(); });
  if (!step) co_return step;
  step = co_await init("logs repository",
                       [this, &services] { return services.createLogsRepository(directories_); });
  if (!step) co_return step;
  step = co_await init("logger controller", [debugMode] {
    logger::LoggerController::postInit(debugMode);
    return done();
  });
  if (!step) co_return step;
  log.info(appInfo_.format());
  // Told only now: app.log was emptied by the logs step, and the window is there to show it.
  if (damagedPreferences_) reportDamagedPreferences(*damagedPreferences_);

  step = co_await init("profile repository",
                       [&services] { return services.createProfileRepository(); });
  if (!step) co_return step;
  co_await safeInit(
      "active profile", [&services] { return services.activeProfile(); }, 1000ms);
  co_await safeInit(
      "deep link service", [&services] { return services.deepLinkService(); }, 1000ms);
  step = co_await init(kCoreLabel, [&services] { return services.initCoreBridge(); });
  if (!step) co_return step;
  co_await safeInit(
      "system tray", [&services] { return services.createSystemTray(); }, 5000ms);

  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
  log.info("bootstrap took [" + std::to_string(took.count()) + "ms]");
  services.runRootView();
  co_return tk::Unit{};
}

model::PresentationPair Bootstrap::presentFailure(const StartupFailure& failure) const {
  if (!failure.failure) return {logger::describeError(failure.error), std::nullopt};
  auto translations =
      localization::buildSync(locale_ ? locale_->state() : localization::AppLocale::en);
  if (!translations) translations = localization::buildSync(localization::AppLocale::en);
  const localization::Translations english;
  return model::ErrorPresenter(translations ? **translations : english)
      .errorToPair(*failure.failure);
}

tk::Future<void> Bootstrap::start() {
  return lazyBootstrap()
      .catchError([](std::exception_ptr e) -> StartupResult {
        // A fault between the steps ends the start-up as a failing step does.
        return std::unexpected(StartupFailure{"", e, nullptr});
      })
      .then([this](const StartupResult& started) {
        if (started) return;
        const StartupFailure& failure = started.error();
        if (failure.failure) {
          Logger::app().error("Uncaught start-up error: " + failure.failure->toString(),
                              failure.failure);
        } else {
          Logger::app().error("Uncaught start-up error: " + logger::describeError(failure.error),
                              failure.error);
        }
        o_.services->showStartupFailure(presentFailure(failure));
      });
}

void installErrorHooks() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::set_terminate([] {
    if (auto e = std::current_exception()) {
      Logger::app().error("Uncaught error: " + logger::describeError(e), e);
    }
    std::abort();
  });
}

}  // namespace app::core::bootstrap
