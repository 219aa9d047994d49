#include "app/features/log/data/log_parser.h"

#include <gtest/gtest.h>

namespace app::features::log {
namespace {

using namespace std::chrono;

LocalTime at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return LocalTime(local_days(year(y) / month(mo) / day(d)).time_since_epoch() + hours(h) +
                   minutes(mi) + seconds(s));
}

struct ParseCase {
  const char* name;
  std::string line;
  LogEntity expected;
};

TEST(LogParserTest, ReadsTimeLevelAndMessage) {
  const auto kNoon = at(2024, 5, 1, 12, 0, 0);
  const std::vector<ParseCase> cases = {
      {"full line",
       "+0800 2024-05-01 12:00:00 INFO [1 0ms] inbound: started",
       {LogLevel::info, kNoon, "[1 0ms] inbound: started"}},
      {"colour codes",
       "\x1b[36m+0800\x1b[0m 2024-05-01 12:00:00 \x1b[32mINFO\x1b[0m [1 0ms] x",
       {LogLevel::info, kNoon, "[1 0ms] x"}},
      {"osc title and bold",
       "\x1b]0;title\x07+0800 2024-05-01 12:00:00 \x1b[1;31mERROR\x1b[0m bad",
       {LogLevel::error, kNoon, "bad"}},
      {"letter T between date and time",
       "-0000 2024-05-01T12:00:00 WARN w",
       {LogLevel::warn, kNoon, "w"}},
      {"short line keeps level", "WARN low memory", {LogLevel::warn, std::nullopt, "low memory"}},
      {"no date in the time columns",
       "+0800 not-a-date-at-all-here INFO x",
       {std::nullopt, std::nullopt, "+0800 not-a-date-at-all-here INFO x"}},
      {"time columns read without an offset",
       "DEBUG 2024-05-01 12:00:00 and more text",
       {std::nullopt, kNoon, "and more text"}},
      {"impossible date",
       "+0800 2024-02-30 12:00:00 INFO x",
       {std::nullopt, std::nullopt, "+0800 2024-02-30 12:00:00 INFO x"}},
      {"bare prefix",
       "+0800 2024-05-01 12:00:00 INFORMATION here",
       {LogLevel::info, kNoon, "RMATION here"}},
      {"lower case is no level",
       "+0800 2024-05-01 12:00:00 info x",
       {std::nullopt, kNoon, "info x"}},
      {"panic and fatal", "+0800 2024-05-01 12:00:00 PANIC boom", {LogLevel::panic, kNoon, "boom"}},
      {"trimmed",
       "+0800 2024-05-01 12:00:00 TRACE   spaced  \t",
       {LogLevel::trace, kNoon, "spaced"}},
      {"empty line", "", {std::nullopt, std::nullopt, ""}},
      {"exactly 26 characters", "+0800 2024-05-01 12:00:00 ", {std::nullopt, kNoon, ""}},
      {"25 characters",
       "+0800 2024-05-01 12:00:00",
       {std::nullopt, std::nullopt, "+0800 2024-05-01 12:00:00"}},
      {"multibyte offset column",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 2024-05-01 12:00:00 INFO ü",
       {LogLevel::info, kNoon, "ü"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogParser::parseSingbox(c.line), c.expected)
        << c.name << ": " << LogParser::parseSingbox(c.line).toString();
  }
}

TEST(LogParserTest, StripsEscapeSequencesOnly) {
  EXPECT_EQ(LogParser::stripAnsi("\x1b[38;5;208mhot\x1b[0m \x1b]8;;http://x\x1b\\link"),
            "hot link");
  EXPECT_EQ(LogParser::stripAnsi("plain [brackets] stay"), "plain [brackets] stay");
  EXPECT_EQ(LogParser::stripAnsi("cut\x1b["), "cut");
}

TEST(LogParserTest, TextFormNamesEveryField) {
  LogEntity e{LogLevel::warn, at(2024, 5, 1, 12, 0, 0), "m"};
  EXPECT_EQ(e.toString(), "LogEntity(level: warn, time: 2024-05-01 12:00:00.000, message: m)");
  EXPECT_EQ(LogEntity{}.toString(), "LogEntity(level: null, time: null, message: )");
}

}  // namespace
}  // namespace app::features::log
