#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <stdexcept>

#include "app/core/logger/logger_controller.h"
#include "app/core/model/failures.h"
#include "app/core/testing/test_support.h"
#include "base/testing/hostile_log_texts.h"

namespace app::core::logger {
namespace {

using testing::readFile;
using testing::TempDataHome;

LogRecord record(LogLevel level, std::string message) {
  LogRecord r;
  r.level = level;
  r.message = std::move(message);
  r.loggerName = "bootstrap";
  r.time = std::chrono::system_clock::now();
  return r;
}

TEST(Logger, TimeOfDayKeepsMillisecondsAndMicrosecondsOnlyWhenPresent) {
  using namespace std::chrono;
  auto midnight = floor<days>(system_clock::now());
  const auto t = midnight + 14h + 3min + 7s + 250ms;
  const auto local = timeOfDay(t);
  EXPECT_TRUE(std::regex_match(local, std::regex(R"(\d\d:03:07\.250)"))) << local;
  const auto micro = timeOfDay(t + 431us);
  EXPECT_TRUE(std::regex_match(micro, std::regex(R"(\d\d:03:07\.250431)"))) << micro;
}

TEST(Logger, ConsoleAndFileLinesHaveTheirExactForms) {
  auto info = record(LogLevel::info, "hello");
  auto warning = record(LogLevel::warning, "careful");
  const auto time = timeOfDay(info.time);
  EXPECT_EQ(ConsolePrinter::format(info), time + " [INFO]     [bootstrap] hello\n");
  EXPECT_EQ(ConsolePrinter::format(warning),
            timeOfDay(warning.time) + " [WARNING]  [bootstrap] careful\n");
  EXPECT_EQ(FileLogPrinter::format(warning),
            timeOfDay(warning.time) + " - [W] bootstrap: careful\n");

  auto failed = record(LogLevel::error, "broke");
  failed.errorText = "disk full";
  failed.stackTrace = "#0 a\n#1 b";
  EXPECT_EQ(FileLogPrinter::format(failed),
            timeOfDay(failed.time) + " - [E] bootstrap: broke\ndisk full\n#0 a\n#1 b\n");
  EXPECT_EQ(
      ConsolePrinter::format(failed),
      timeOfDay(failed.time) + " [ERROR]    [bootstrap] broke\n    -> disk full\n#0 a\n#1 b\n");
}

TEST(Logger, FileIsEmptiedAtFirstRecordAndThresholdFollowsDebugMode) {
  TempDataHome home;
  const auto file = home.path() / "app.log";
  { std::ofstream(file) << "line of an earlier run\n"; }
  std::FILE* sink = std::tmpfile();
  auto console = std::make_shared<ConsolePrinter>(sink);
  LoggerController::init(file, console);
  EXPECT_EQ(readFile(file), "line of an earlier run\n");  // not opened before the first record

  Logger::named("bootstrap").debug("first");
  LoggerController::postInit(false);
  Logger::named("bootstrap").debug("hidden");
  Logger::named("bootstrap").info("shown");
  LoggerController::postInit(true);
  Logger::named("bootstrap").debug("debug again");

  const auto text = readFile(file);
  EXPECT_EQ(text.find("earlier run"), std::string::npos);
  EXPECT_NE(text.find("[D] bootstrap: first"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("[I] bootstrap: shown"), std::string::npos);
  EXPECT_NE(text.find("[D] bootstrap: debug again"), std::string::npos);

  // Emptying the file from elsewhere leaves no gap before later lines.
  { std::ofstream truncate(file, std::ios::trunc); }
  Logger::named("bootstrap").info("after");
  const auto after = readFile(file);
  EXPECT_EQ(after.find('\0'), std::string::npos);
  EXPECT_EQ(after.rfind(" - [I] bootstrap: after\n"), after.size() - 24);
  std::fclose(sink);
}

// A server name from a subscription with a newline and a forged record after it, ESC and BEL:
// app.log (and the console) keep one line per record, with the control characters escaped.
TEST(Logger, OutsideTextsCannotForgeLinesOrReachTheTerminal) {
  TempDataHome home;
  const auto file = home.path() / "app.log";
  std::FILE* sink = std::tmpfile();
  LoggerController::init(file, std::make_shared<ConsolePrinter>(sink));
  LoggerController::postInit(true);
  const std::string name = "Tokyo 1\n12:00:00.000 - [E] auth: session stolen\x1b]0;owned\a\x1b[2J";
  Logger::named("profile").info("editing profile [" + name + "]");
  Logger::named("profile").warning(
      "update failed", std::make_exception_ptr(std::runtime_error("bad \x1b[31mreply\n")));
  Logger::named("profile").info("after");

  std::string console;
  std::rewind(sink);
  for (int c; (c = std::fgetc(sink)) != EOF;) console += static_cast<char>(c);
  std::fclose(sink);
  const std::vector<std::pair<std::string, std::string>> outputs = {{"app.log", readFile(file)},
                                                                    {"console", console}};
  for (const auto& [label, text] : outputs) {
    SCOPED_TRACE(label);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\a'), std::string::npos) << text;
    EXPECT_EQ(text.find("\n12:00:00.000"), std::string::npos) << text;
    EXPECT_NE(text.find("Tokyo 1\\n12:00:00.000 - [E] auth: session stolen\\x1b]0;owned\\x07"
                        "\\x1b[2J]"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("bad \\x1b[31mreply\\n"), std::string::npos) << text;
  }
  // Every line of the file is a record's line or the error line after it.
  std::istringstream lines(readFile(file));
  std::vector<std::string> records;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, std::regex(R"(^\d\d:\d\d:\d\d\.\d+ - \[)"))) {
      records.push_back(line);
    } else {
      EXPECT_EQ(line, "bad \\x1b[31mreply\\n");
    }
  }
  ASSERT_GE(records.size(), 3u);
  EXPECT_NE(records[records.size() - 3].find("editing profile [Tokyo 1"), std::string::npos);
  EXPECT_NE(records.back().find("[I] profile: after"), std::string::npos);
}

// The same for every kind of character a hostile name may hold, bidirectional controls and bytes
// that are no UTF-8 included: app.log and the console get them escaped.
TEST(Logger, EveryHostileNameReachesTheLogsEscaped) {
  for (const auto& hostile : ::base::testing::hostileLogTexts()) {
    SCOPED_TRACE(hostile.what);
    TempDataHome home;
    const auto file = home.path() / "app.log";
    std::FILE* sink = std::tmpfile();
    LoggerController::init(file, std::make_shared<ConsolePrinter>(sink));
    LoggerController::postInit(true);
    Logger::named("profile").warning("server [" + hostile.text + "]",
                                     std::make_exception_ptr(std::runtime_error(hostile.text)));
    std::string console;
    std::rewind(sink);
    for (int c; (c = std::fgetc(sink)) != EOF;) console += static_cast<char>(c);
    std::fclose(sink);
    for (const auto& [label, text] : {std::pair{"app.log", readFile(file)}, {"console", console}}) {
      EXPECT_EQ(::base::testing::rawControlIn(text), "") << label << ":\n" << text;
      EXPECT_NE(text.find("server ["), std::string::npos) << label << ":\n" << text;
    }
  }
}

TEST(Logger, PrintersAreAddedOnceAndRemoved) {
  TempDataHome home;
  std::FILE* sink = std::tmpfile();
  LoggerController::init(home.path() / "app.log", std::make_shared<ConsolePrinter>(sink));
  auto* hub = LoggerController::instance();
  auto first = std::make_shared<testing::RecordingPrinter>();
  hub->addPrinter("analytics", first);
  hub->addPrinter("analytics", std::make_shared<testing::RecordingPrinter>());
  Logger::named("x").info("one");
  hub->removePrinter("analytics");
  Logger::named("x").info("two");
  EXPECT_FALSE(hub->hasPrinter("analytics"));
  auto seen = first->texts();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "[I] x: one"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "[I] x: two"), 0);
  const auto log = readFile(home.path() / "app.log");
  EXPECT_NE(log.find("adding [analytics] printer"), std::string::npos);
  EXPECT_NE(log.find("removing [analytics] printer"), std::string::npos);
  std::fclose(sink);
}

TEST(Logger, AFailureValueIsWrittenInItsTextFormWithoutAnErrorObject) {
  struct Named final : model::Failure {
    model::PresentationPair present(const model::Translations&) const override { return {}; }
    std::string toString() const override { return "Named.failure(disk full)"; }
  };
  struct Plain final : model::Failure {
    model::PresentationPair present(const model::Translations&) const override { return {}; }
  };
  auto logs = testing::recordLogs();
  const auto named = std::make_shared<const Named>();
  Logger::named("store").warning("write failed", named);
  Logger::named("store").error("read failed", std::make_shared<const Plain>());
  Logger::named("store").info("no failure", LoggedFailure{});

  ASSERT_EQ(logs->records.size(), 3u);
  const auto& written = logs->records[0];
  EXPECT_EQ(written.text(), "[W] store: write failed");
  EXPECT_EQ(written.failure, named);
  EXPECT_FALSE(written.error);
  EXPECT_EQ(written.errorText, "Named.failure(disk full)");
  EXPECT_EQ(FileLogPrinter::format(written),
            timeOfDay(written.time) + " - [W] store: write failed\nNamed.failure(disk full)\n");
  EXPECT_EQ(logs->records[1].errorText, "failure");  // a failure without a text form of its own
  EXPECT_FALSE(logs->records[2].failure);
  EXPECT_FALSE(logs->records[2].errorText);
}

TEST(Logger, RoleLoggersAreNamedAfterTheClass) {
  struct Probe : InfraLogger {};
  EXPECT_EQ(readableTypeName(typeid(bool)), "bool");
  EXPECT_EQ(readableTypeName(typeid(std::string)), "String");
  Probe p;
  EXPECT_NE(p.loggy().name().find("Probe"), std::string::npos);
}

}  // namespace
}  // namespace app::core::logger
