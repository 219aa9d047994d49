/*
 * Runs the start-up sequence against fake services, a virtual clock and an in-memory secret store,
 * then checks three traces it leaves: the recorded service calls, app.log and the console output.
 * A test first stores preferences or picks a failure on the fakes, then starts the sequence and
 * pumps the main loop until its future is ready. The set-up has to come before the start, because
 * the preferences, the endpoints file and the fakes' switches are read while the steps run. Time
 * moves only when a test advances the clock, so time limits and logged durations are exact. Two
 * tests build the Bootstrap by hand, one to act while a step is still pending and one to call the
 * bare sequence.
 */
#include "app/core/bootstrap/bootstrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "app/core/endpoints/endpoints.h"
#include "app/core/localization/translated_text.h"
#include "app/core/testing/test_support.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace app::core::bootstrap {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDataHome;

// A failure a step answers as a repository does: its title translated, its own message.
class DiskFullFailure final : public model::Failure {
 public:
  // Only the title goes through the translations, so a test can tell the languages apart by it;
  // the message stays the same in any language.
  model::PresentationPair present(const model::Translations& t) const override {
    return {localization::translatedText(t, "failure.unexpected"), "no space left on the disk"};
  }
  // This text is what the tests look for in app.log, while the (title, message) pair is what they
  // look for on the failure screen.
  std::string toString() const override { return "DiskFullFailure()"; }
};

// Stands in for the desktop and records calls in order. `failing` makes the named step throw,
// `answersFailure` makes it answer `failed` as a value, and `activeProfileHangs` leaves one step
// pending. The names matched are those recorded in `calls`, which can differ from the label the
// sequence logs: "core bridge" here is "tarnwick core" in the log.
class FakeServices final : public StartupServices {
 public:
  tk::Future<void> createWindowController() override { return step("window controller"); }
  void openWindow() override { calls.push_back("open window"); }
  tk::Future<void> createAutoStartService() override { return step("auto start service"); }
  tk::Future<StepResult> createLogsRepository(const app_info::AppDirectoriesEntity& dirs) override {
    // Truncates before the step answers, so a line written to app.log earlier in the start is gone
    // by the time the next step runs. Tests that set `emptyLogs` thereby prove that their message
    // was written after this step.
    if (emptyLogs) std::ofstream(dirs.workingDir / "app.log", std::ios::trunc);
    return answering("logs repository");
  }
  tk::Future<StepResult> createProfileRepository() override {
    return answering("profile repository");
  }
  tk::Future<StepResult> activeProfile() override {
    // The hanging case bypasses answering(), so it records its own name; the test waits for that
    // entry to know the step has been reached. The future belongs to a promise that is not
    // fulfilled, which leaves the sequence's time limit as the way on.
    if (activeProfileHangs) {
      calls.push_back("active profile");
      return never.future();
    }
    return answering("active profile");
  }
  tk::Future<void> deepLinkService() override { return step("deep link service"); }
  tk::Future<void> initCoreBridge() override { return step("core bridge"); }
  tk::Future<void> createSystemTray() override { return step("system tray"); }
  void runRootView() override { calls.push_back("root view"); }
  void showStartupFailure(const model::PresentationPair& reason) override {
    // `failures` keeps just the title, which is enough for a raised error, whose text the tests
    // find there; `shown` keeps the whole pair for comparing title and message together.
    failures.push_back(reason.type);
    shown.push_back(reason);
  }

  // The name is recorded before the failure check, so a failing step still appears in `calls`. The
  // error is thrown straight out of the call rather than carried by the returned future, so the
  // step runner has to catch it around the call itself.
  tk::Future<void> step(const std::string& name) {
    calls.push_back(name);
    if (name == failing) throw std::runtime_error(name + " broke");
    return tk::makeReadyFuture();
  }
  // A step that answers the failure `failed` when it is the one named by `answersFailure`.
  tk::Future<StepResult> answering(const std::string& name) {
    // step() runs first, so a name set in both `failing` and `answersFailure` throws and never
    // gets as far as answering the failure value.
    return step(name).then([this, name]() -> StepResult {
      if (name == answersFailure) return std::unexpected(failed);
      return tk::Unit{};
    });
  }

  std::vector<std::string> calls;
  std::vector<std::string> failures;  // the titles shown
  std::vector<model::PresentationPair> shown;
  std::string failing;
  std::string answersFailure;
  model::FailurePtr failed = std::make_shared<DiskFullFailure>();
  bool activeProfileHangs = false;
  bool emptyLogs = false;  // as the real logs repository does
  tk::Promise<StepResult> never;
};

// One start-up with its own data folder, clock, secrets and services. Configure the members and
// store the preferences before calling start(), which builds the Bootstrap from them.
struct StartupRun {
  TempDataHome home;
  tk::VirtualClock clock;
  tk::prefs::MemorySecretStore secrets;
  FakeServices services;
  std::FILE* console = std::tmpfile();
  // Declared last and so destroyed first among the members: the Bootstrap's options hold plain
  // pointers to the services, the clock and the secrets above.
  std::unique_ptr<Bootstrap> bootstrap;

  ~StartupRun() { std::fclose(console); }

  // Prepares a preferences file before the start.
  void storePreferences(const std::string& json) {
    // The start has not created the app's folder yet, and an output stream does not create missing
    // directories, so without this line the file would silently not be written.
    std::filesystem::create_directories(home.appDir());
    std::ofstream(home.appDir() / "shared_preferences.json") << json;
  }

  tk::Future<void> start() {
    BootstrapOptions o;
    o.services = &services;
    o.clock = &clock;
    o.secrets = &secrets;
    o.console = std::make_shared<logger::ConsolePrinter>(console);
    bootstrap = std::make_unique<Bootstrap>(std::move(o));
    auto f = bootstrap->start();
    // Returns only once the sequence has ended, without moving the clock, so a step that waits for
    // its time limit cannot be tested through here. The check is an EXPECT because the fatal
    // ASSERT form cannot be used in a function that returns a value.
    EXPECT_TRUE(tk::runUntil([&] { return f.isReady(); }));
    return f;
  }

  // The lines of app.log without their times.
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(home.appDir() / "app.log"));
    std::string line;
    while (std::getline(in, line)) {
      // A line such as "<time> - [I] bootstrap: x" is cut three characters after the match begins,
      // at the bracket, and becomes "[I] bootstrap: x". A line without that mark, such as the
      // error text under an error line, is kept whole, which lets tests look for it by its exact
      // text.
      auto dash = line.find(" - [");
      out.push_back(dash != std::string::npos ? line.substr(dash + 3) : line);
    }
    return out;
  }
};

bool has(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(Bootstrap, RunsTheStepsInOrderAndLogsEachOne) {
  StartupRun run;
  run.storePreferences(R"({"vexlane.debug_mode": true})");
  auto f = run.start();
  EXPECT_FALSE(f.hasError());
  EXPECT_EQ(
      run.services.calls,
      (std::vector<std::string>{"window controller", "open window", "auto start service",
                                "logs repository", "profile repository", "active profile",
                                "deep link service", "core bridge", "system tray", "root view"}));
  EXPECT_TRUE(std::filesystem::is_directory(run.home.appDir() / "tmp"));

  // From "endpoints" on (the first step after the file printer was set up) every step shows its
  // two lines, in order, and the timing line comes last.
  auto lines = run.log();
  // Collects "+label" for a start and "=label" for an end in one list. Comparing that list checks
  // order, completeness and nesting at once: if a step began before the previous one had finished,
  // two "+" entries would stand side by side.
  std::vector<std::string> steps;
  std::regex initializing(R"(\[I\] bootstrap: initializing \[(.*)\])");
  std::regex initialized(R"(\[D\] bootstrap: \[(.*)\] initialized in \d+ms)");
  std::smatch m;
  for (auto& l : lines) {
    if (std::regex_match(l, m, initializing)) steps.push_back("+" + m[1].str());
    if (std::regex_match(l, m, initialized)) steps.push_back("=" + m[1].str());
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"+endpoints",
                                             "=endpoints",
                                             "+app info",
                                             "=app info",
                                             "+preferences",
                                             "=preferences",
                                             "+analytics",
                                             "=analytics",
                                             "+preferences migration",
                                             "=preferences migration",
                                             "+translations locale preload",
                                             "=translations locale preload",
                                             "+window controller",
                                             "=window controller",
                                             "+auto start service",
                                             "=auto start service",
                                             "+logs repository",
                                             "=logs repository",
                                             "+logger controller",
                                             "=logger controller",
                                             "+profile repository",
                                             "=profile repository",
                                             "+active profile",
                                             "=active profile",
                                             "+deep link service",
                                             "=deep link service",
                                             "+tarnwick core",
                                             "=tarnwick core",
                                             "+system tray",
                                             "=system tray"}));
  // The clock is never advanced here, so the measured time is exactly 0.
  EXPECT_EQ(lines.back(), "[I] bootstrap: bootstrap took [0ms]");

  // The console saw the whole sequence from the first step on.
  std::rewind(run.console);
  // The rewind above does two jobs: it moves to the start of the file, and it is the repositioning
  // C requires between writing to a stream and reading from it. The loop then reads blocks of up
  // to 4096 bytes until fread returns 0.
  std::string console;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, run.console)) console.append(buf, n);
  // Includes "directories", which runs before app.log has a printer and therefore shows up on the
  // console but not in the list checked above.
  for (auto label : {"directories", "app info", "preferences", "analytics", "preferences migration",
                     "translations locale preload", "window controller", "auto start service"}) {
    EXPECT_NE(console.find(std::string("[bootstrap] initializing [") + label + "]"),
              std::string::npos)
        << label;
  }
  EXPECT_NE(console.find("[bootstrap] silent start [Disabled]"), std::string::npos);
  EXPECT_NE(console.find("Vexlane v"), std::string::npos);
}

// Builds the Bootstrap itself instead of using run.start(), which would wait for an end that
// cannot come until the clock is moved.
TEST(Bootstrap, SafeStepsThatRunOutOfTimeAreSkipped) {
  StartupRun run;
  run.services.activeProfileHangs = true;
  BootstrapOptions o;
  o.services = &run.services;
  o.clock = &run.clock;
  o.secrets = &run.secrets;
  o.console = std::make_shared<logger::ConsolePrinter>(run.console);
  Bootstrap bootstrap(std::move(o));
  auto f = bootstrap.start();
  ASSERT_TRUE(tk::runUntil([&] { return has(run.services.calls, "active profile"); }));
  // Lets work that is already queued run, so the missing next step means the sequence is really
  // waiting and has not merely been looked at too early.
  tk::drainMainLoop();
  EXPECT_FALSE(has(run.services.calls, "deep link service"));
  // Brackets the one-second limit: after 999 ms the step is still being waited for, and the
  // further 1 ms reaches 1000 and releases the sequence. The same 1000 appears in the timeout text
  // and in the total time below.
  run.clock.advance(999ms);
  EXPECT_FALSE(has(run.services.calls, "deep link service"));
  run.clock.advance(1ms);
  ASSERT_TRUE(tk::runUntil([&] { return f.isReady(); }));
  EXPECT_FALSE(f.hasError());
  EXPECT_TRUE(has(run.services.calls, "root view"));
  auto lines = run.log();
  EXPECT_TRUE(has(lines, "[E] bootstrap: [active profile] error initializing"));
  EXPECT_TRUE(has(lines, "timed out after 1000 ms"));
  EXPECT_TRUE(has(lines, "[I] bootstrap: bootstrap took [1000ms]"));
}

// The profile repository is a plain step, so its error ends the sequence: the later steps do not
// run, the error's text becomes the title shown, and no timing line is logged.
TEST(Bootstrap, AFailingPlainStepEndsStartUpVisibly) {
  StartupRun run;
  run.services.failing = "profile repository";
  auto f = run.start();
  EXPECT_FALSE(f.hasError());  // handled: shown, not left hanging
  EXPECT_FALSE(has(run.services.calls, "active profile"));
  EXPECT_FALSE(has(run.services.calls, "root view"));
  EXPECT_EQ(run.services.failures, std::vector<std::string>{"profile repository broke"});
  auto lines = run.log();
  EXPECT_TRUE(has(lines, "[E] bootstrap: [profile repository] error initializing"));
  EXPECT_TRUE(has(lines, "profile repository broke"));
  for (auto& l : lines) EXPECT_EQ(l.find("bootstrap took"), std::string::npos);
}

// A step that answers a failure value ends the start-up with it: the screen shows the failure's
// (title, message) in the language chosen so far, and app.log has the failure's text form as the
// step's error and as the start-up's. The safe step's failure is logged and skipped.
TEST(Bootstrap, AStepsFailureValueIsShownInTheChosenLanguageAndLogged) {
  struct Case {
    const char* step;
    const char* locale;  // the stored choice
    model::PresentationPair shown;
  };
  const Case cases[] = {
      {"logs repository", "en", {"Unexpected Error", "no space left on the disk"}},
      {"profile repository", "fr", {"Erreur inattendue", "no space left on the disk"}},
      {"active profile", "en", {}},  // skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    StartupRun run;
    // Assembled around the locale, for instance {"vexlane.locale": "fr"}. The locale step runs
    // before the steps that fail here, so the failure screen can already use the stored choice.
    run.storePreferences(std::string(R"({"vexlane.locale": ")") + c.locale + "\"}");
    run.services.answersFailure = c.step;
    auto f = run.start();
    EXPECT_FALSE(f.hasError());
    auto lines = run.log();
    const std::string stepLine = std::string("[E] bootstrap: [") + c.step + "] error initializing";
    const auto logged = std::find(lines.begin(), lines.end(), stepLine);
    ASSERT_NE(logged, lines.end());
    // Guards the dereference below: the error text is expected on the very next line, which would
    // not exist if the step's line were the last in the log.
    ASSERT_NE(logged + 1, lines.end());
    EXPECT_EQ(*(logged + 1), "DiskFullFailure()") << "the failure's text form as the error";
    if (c.shown.type.empty()) {
      EXPECT_TRUE(run.services.shown.empty());
      EXPECT_TRUE(has(run.services.calls, "root view"));
      continue;
    }
    ASSERT_EQ(run.services.shown.size(), 1u);
    EXPECT_EQ(run.services.shown[0], c.shown);
    EXPECT_FALSE(has(run.services.calls, "root view"));
    // A second entry, on the "app" logger, comes from start() handling the ended sequence; the
    // step's own entry above comes from the step runner.
    EXPECT_TRUE(has(lines, "[E] app: Uncaught start-up error: DiskFullFailure()"));
  }
}

// Calls lazyBootstrap() directly, so neither the failure screen nor the start-up error line of
// start() is involved; what remains is the step runner's single log entry and the returned result.
TEST(Bootstrap, TheSequenceAnswersTheStepThatEndedItAsItsFailure) {
  StartupRun run;
  run.services.failing = "core bridge";
  BootstrapOptions o;
  o.services = &run.services;
  o.clock = &run.clock;
  o.secrets = &run.secrets;
  o.console = std::make_shared<logger::ConsolePrinter>(run.console);
  Bootstrap bootstrap(std::move(o));
  auto f = bootstrap.lazyBootstrap();
  ASSERT_TRUE(tk::runUntil([&] { return f.isReady(); }));
  ASSERT_FALSE(f.hasError());  // the failure is the answer, not an error of the future
  const StartupResult result = f.value();
  ASSERT_FALSE(result);
  // The step is named by the sequence's label, not by the name the fake service records.
  EXPECT_EQ(result.error().step, "tarnwick core");
  EXPECT_EQ(logger::describeError(result.error().error), "core bridge broke");
  EXPECT_FALSE(has(run.services.calls, "system tray"));
  EXPECT_TRUE(run.services.failures.empty());  // shown only by start()
  auto lines = run.log();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "[E] bootstrap: [tarnwick core] error initializing"),
      1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "core bridge broke"), 1);  // logged once
}

TEST(Bootstrap, ABrokenEndpointsFileStopsStartUpWithItsReason) {
  StartupRun run;
  const auto file = run.home.appDir().parent_path() / "endpoints.json";
  std::filesystem::create_directories(file.parent_path());
  // One known and one unknown name in the same file: the unknown one must reject the file as a
  // whole, so the valid "api_url" may not take effect either, as the last check of this test
  // confirms.
  std::ofstream(file) << R"({"api_url": "http://127.0.0.1:1/", "typo_url": "x"})";
  ::setenv(endpoints::kEnvironmentVariable, file.c_str(), 1);
  auto f = run.start();
  ::unsetenv(endpoints::kEnvironmentVariable);
  EXPECT_FALSE(f.hasError());
  // The endpoints are read before the first service is created, so not even the window controller
  // was asked for.
  EXPECT_TRUE(run.services.calls.empty());
  ASSERT_EQ(run.services.failures.size(), 1u);
  EXPECT_NE(run.services.failures[0].find("unknown endpoint \"typo_url\""), std::string::npos)
      << run.services.failures[0];
  // Nothing of the file was taken.
  EXPECT_EQ(endpoints::current().get("api_url"), "https://api.vexlane.example/");
}

// Three starts, each in its own scope and data folder: analytics switched off with a silent start,
// a stored version that makes the migration fail, and no preferences file at all.
TEST(Bootstrap, PreferencesDecideAnalyticsSilentStartAndMigration) {
  {
    StartupRun run;
    run.storePreferences(R"({"vexlane.enable_analytics": false, "vexlane.silent_start": true})");
    auto f = run.start();
    EXPECT_FALSE(f.hasError());
    EXPECT_FALSE(has(run.services.calls, "open window"));
    std::rewind(run.console);
    std::string console;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, run.console)) console.append(buf, n);
    // Searches for the bare word, so it rules out the step's label as well as any line from the
    // controller: with the preference off, the step is not run at all.
    EXPECT_EQ(console.find("analytics"), std::string::npos);
    EXPECT_NE(console.find("silent start, remain hidden accessible via tray"), std::string::npos);
    EXPECT_TRUE(has(run.services.calls, "root view"));
  }
  {
    StartupRun run;
    // The version is text where a number is expected, which makes the migration fail. The stored
    // silent start is there to show the order: the window opens below, so that preference is read
    // after the store was cleared.
    run.storePreferences(
        R"({"vexlane.preferences_version": "x", "vexlane.intro_completed": true, "vexlane.silent_start": true})");
    auto f = run.start();
    auto lines = run.log();
    EXPECT_TRUE(has(lines, "[E] bootstrap: preferences migration failed"));
    EXPECT_TRUE(has(lines, "[I] bootstrap: clearing preferences"));
    // The store was cleared; the app goes on with every default (the window is shown).
    EXPECT_EQ(run.bootstrap->store().keys(), std::vector<std::string>{});
    EXPECT_TRUE(has(run.services.calls, "open window"));
    EXPECT_TRUE(has(run.services.calls, "root view"));
  }
  {
    StartupRun run;
    auto f = run.start();
    std::rewind(run.console);
    std::string console;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, run.console)) console.append(buf, n);
    EXPECT_NE(console.find("[AnalyticsController] sentry analytics disabled"), std::string::npos);
    // Analytics ran, yet the preference is absent: the default stays a default and is not written
    // to the store. The version, by contrast, is written, as 1, even on a first start.
    EXPECT_EQ(run.bootstrap->store().getBool("enable_analytics"), std::nullopt);  // true already
    EXPECT_EQ(run.bootstrap->store().getInt("preferences_version"), 1);
  }
}

// A truncated file loses nothing: it is kept aside, the start goes on with defaults, and the user
// is told in app.log (after the logs step emptied it) and through the in-app messages.
TEST(Bootstrap, AnUnreadablePreferencesFileIsKeptAsideAndTold) {
  // Truncated mid-way, or to nothing at all: neither is a first start.
  for (const std::string& truncated :
       {std::string(R"({"vexlane.silent_start": true, "vexlane.debug_mo)"), std::string()}) {
    SCOPED_TRACE(truncated);
    StartupRun run;
    run.services.emptyLogs = true;
    run.storePreferences(truncated);
    auto f = run.start();
    EXPECT_FALSE(f.hasError());
    EXPECT_TRUE(has(run.services.calls, "root view"));
    EXPECT_TRUE(has(run.services.calls, "open window")) << "started with the defaults";
    // The cut-off text still had a complete "silent_start" entry at its front. Neither this key
    // nor a hidden window results from it, so nothing is salvaged from a partly readable file.
    EXPECT_FALSE(run.bootstrap->store().contains("silent_start"));

    // The kept file's name is derived from the time. The clock has not moved since the start, so
    // the same call gives the same name here.
    const auto kept = run.home.appDir() / preferences::damagedPreferencesName(run.clock.wallNow());
    EXPECT_EQ(readFile(kept), truncated);
    EXPECT_NE(kept.filename().string().find("shared_preferences.json.damaged-"), std::string::npos);

    const std::string told = "shared_preferences.json could not be read";
    const auto lines = run.log();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      // rfind with position 0 can match only at the beginning, which makes it a test for a prefix.
      return l.rfind("[E] bootstrap: " + told, 0) == 0 &&
             l.find(kept.string()) != std::string::npos;
    })) << "app.log names the kept file";
    // The in-app message service was asked to show it (its error dialog logs what it shows).
    std::rewind(run.console);
    std::string console;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, run.console)) console.append(buf, n);
    const auto dialog = console.find("[InAppNotificationController] Settings could not be read: ");
    ASSERT_NE(dialog, std::string::npos) << console;
    // Searching from the dialog's position on matters: the path may already stand earlier in the
    // console output, and a match there would not show that the dialog names the file.
    EXPECT_NE(console.find(kept.string(), dialog), std::string::npos);
  }
}

// A migration that fails on a desktop without a secret service: the secrets cannot be cleared,
// which must not stop the start. The settings are kept aside as an unreadable file is, the start
// goes on with defaults, and the user is told.
// A secret service that prompts before the window exists (a keyring to unlock) holds nothing
// up: the window opens and the start runs to the root view while the prompt waits; the opening
// completes whenever the prompt is answered.
TEST(Bootstrap, TheStartDoesNotWaitForAPromptingSecretService) {
  StartupRun run;
  // The opening stays pending until finishOpen() is called, as with a prompt nobody has answered.
  // run.start() returning at all already shows that the sequence does not await it.
  run.secrets.holdOpen = true;
  run.secrets.items["client_login_password"] = "pw";
  auto f = run.start();
  EXPECT_FALSE(f.hasError());
  EXPECT_TRUE(has(run.services.calls, "open window"));
  EXPECT_TRUE(has(run.services.calls, "root view"));
  auto opened = run.bootstrap->secretsOpened();
  EXPECT_FALSE(opened.isReady());
  // Until the opening completes, reading a secret raises an error instead of answering that there
  // is none, so a caller cannot mistake a locked store for an empty one.
  EXPECT_THROW(run.bootstrap->store().getString("client_login_password"),
               tk::prefs::SecretStoreError);
  // Answered a day later: it still counts.
  run.clock.advance(24h);
  ASSERT_TRUE(run.secrets.finishOpen());
  ASSERT_TRUE(tk::runUntil([&] { return opened.isReady(); }));
  EXPECT_FALSE(opened.hasError());
  EXPECT_EQ(run.bootstrap->store().getString("client_login_password"), "pw");
}

TEST(Bootstrap, AFailedMigrationWithoutTheSecretStoreKeepsTheSettingsAsideAndStarts) {
  StartupRun run;
  run.services.emptyLogs = true;
  const std::string stored =
      R"({"vexlane.preferences_version": "x", "vexlane.silent_start": true})";
  run.storePreferences(stored);
  // Together with the unusable version "x" this blocks both ways on: the migration fails, and
  // clearing the store afterwards fails too, since the secrets cannot be removed.
  run.secrets.failing = true;
  auto f = run.start();
  EXPECT_FALSE(f.hasError());
  // The migration's failure is absorbed inside the sequence; it does not count as a failed plain
  // step, so no failure screen appears.
  EXPECT_TRUE(run.services.failures.empty());
  EXPECT_TRUE(has(run.services.calls, "root view"));
  EXPECT_TRUE(has(run.services.calls, "open window")) << "started with the defaults";
  EXPECT_EQ(run.bootstrap->store().keys(), std::vector<std::string>{});

  const auto kept = run.home.appDir() / preferences::damagedPreferencesName(run.clock.wallNow());
  // The whole original text is kept, including the version that broke the migration, while the
  // store in use is empty.
  EXPECT_EQ(readFile(kept), stored);
  const auto lines = run.log();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    // The wording differs from that for an unreadable file: "updated" instead of "read", both here
    // and in the dialog's title below, so the two causes can be told apart.
    return l.rfind("[E] bootstrap: shared_preferences.json could not be updated", 0) == 0 &&
           l.find(kept.string()) != std::string::npos;
  })) << "app.log names the kept file";
  std::rewind(run.console);
  std::string console;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, run.console)) console.append(buf, n);
  const auto dialog = console.find("[InAppNotificationController] Settings could not be updated: ");
  ASSERT_NE(dialog, std::string::npos) << console;
  EXPECT_NE(console.find(kept.string(), dialog), std::string::npos);
}

}  // namespace
}  // namespace app::core::bootstrap
