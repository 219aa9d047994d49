#include "engine/log/logger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "engine/testing/temp_dir.h"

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
  engine::testing::TempDir dir("logger");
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

}  // namespace
}  // namespace engine::log
