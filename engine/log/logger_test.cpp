#include "engine/log/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/hostile_log_texts.h"
#include "base/testing/temp_dir.h"

namespace engine::log {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file line reads: zone offset, local date and time, level, message ("-0700 2026-12-16
// 08:28:08 INFO started"); without time stamps, the level and the message alone.
TEST(Logger, FileLinesCarryZoneDateTimeLevelAndMessage) {
  base::testing::TempDir dir("logger");
  const std::string path = dir.file("box.log");
  {
    Logger stamped(LogSettings{.level = Level::kInfo, .output = path, .timestamp = true});
    stamped.debug("not at this level");
    stamped.info("inbound/mixed[mixed-in]: tcp server started");
    stamped.error("dial failed");
  }
  {
    Logger plain(LogSettings{.level = Level::kWarn, .output = path, .timestamp = false});
    plain.warn("plain line");
  }
  const std::string text = readAll(path);
  const std::regex lines(
      "[+-][0-9]{4} [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} INFO inbound/mixed"
      "\\[mixed-in\\]: tcp server started\n"
      "[+-][0-9]{4} [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ERROR dial failed\n"
      "WARN plain line\n");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

// Each line reaches the console once: through the platform writer when there is one, else on
// standard error; a file gets its lines either way.
// Names from profiles and servers with control characters, bidirectional controls and bytes that
// are no UTF-8: box.log gets one line per record, every such character escaped.
TEST(Logger, FileLinesEscapeWhatOutsideNamesHold) {
  for (const auto& hostile : base::testing::hostileLogTexts()) {
    SCOPED_TRACE(hostile.what);
    base::testing::TempDir dir("logger");
    const std::string path = dir.file("box.log");
    {
      Logger logger(LogSettings{.level = Level::kInfo, .output = path, .timestamp = false});
      logger.warn("outbound \"" + hostile.text + "\" left out: " + hostile.text);
      logger.info("after");
    }
    const std::string text = readAll(path);
    EXPECT_EQ(base::testing::rawControlIn(text), "") << text;
    std::istringstream lines(text);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 2u) << text;
    EXPECT_EQ(got[0].rfind("WARN outbound \"", 0), 0u) << got[0];
    EXPECT_EQ(got[1], "INFO after");
  }
}

TEST(Logger, EachLineReachesTheConsoleOnce) {
  base::testing::TempDir dir("logger");
  struct Case {
    bool writer;
    std::string output;
    std::string stderrText, fileText;
  } cases[] = {
      {false, "", "WARN left out\n", ""},
      {true, "", "", ""},
      {true, dir.file("box.log"), "", "WARN left out\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.writer ? "writer, " : "no writer, ") + "output " + c.output);
    std::vector<std::string> written;
    Logger::PlatformWriter writer;
    if (c.writer) writer = [&](Level, const std::string& line) { written.push_back(line); };
    ::testing::internal::CaptureStderr();
    {
      Logger logger(LogSettings{.level = Level::kWarn, .output = c.output, .timestamp = false},
                    writer);
      logger.warn("left out");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrText);
    if (!c.output.empty()) {
      EXPECT_EQ(readAll(c.output), c.fileText);
    }
    EXPECT_EQ(written,
              c.writer ? std::vector<std::string>{"left out"} : std::vector<std::string>{});
  }
}

// A note its maker has logged already reaches the output file only: never the platform writer or
// standard error a second time.
TEST(Logger, NotesTheMakerToldGoToTheOutputFileOnly) {
  base::testing::TempDir dir("logger");
  for (const std::string& output : {std::string(), dir.file("box.log")}) {
    for (const bool withWriter : {false, true}) {
      SCOPED_TRACE("output \"" + output + "\"" + (withWriter ? ", writer" : ""));
      std::vector<std::string> written;
      Logger::PlatformWriter writer;
      if (withWriter) writer = [&](Level, const std::string& line) { written.push_back(line); };
      ::testing::internal::CaptureStderr();
      {
        Logger logger(LogSettings{.level = Level::kInfo, .output = output, .timestamp = false},
                      writer);
        logger.writeOwnOutput(Level::kWarn, "api moved");
      }
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      EXPECT_TRUE(written.empty());
      if (!output.empty()) {
        EXPECT_EQ(readAll(output), "WARN api moved\n");
      }
      std::filesystem::remove(dir.file("box.log"));
    }
  }
}

}  // namespace
}  // namespace engine::log
