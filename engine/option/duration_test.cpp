#include "engine/option/duration.h"

#include <gtest/gtest.h>

namespace engine::option {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ParsesUnitSums) {
  struct {
    const char* text;
    Duration value;
  } cases[] = {
      {"15s", 15s},
      {"1h30m", 90min},
      {"100ms", 100ms},
      {"1.5h", 90min},
      {"0", 0s},
      {"-2m", -2min},
      {"300us", 300us},
      {"1\xC2\xB5s", 1us},
      {"2h45m30s", 2h + 45min + 30s},
      {"0.5s", 500ms},
      {"1ns", 1ns},
      {".5s", 500ms},
      {"1m30s500ms", 90s + 500ms},
      {"1d", 24h},
      {"3d", 72h},
      {"1d12h", 36h},
      {"0.5d", 12h},
      {"2d3h4m", 51h + 4min},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error();
    EXPECT_EQ(*d, c.value) << c.text;
  }
}

TEST(Duration, RefusesMalformedText) {
  for (const char* bad : {"", "10", "10x", "s", "1h 30m", "1..5s", "-", "99999999999999999999s",
                          "9223372036854775807h", "1dd", "d", "106752d"}) {
    auto d = parseDuration(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error(), "invalid duration \"" + std::string(bad) + "\"");
  }
}

TEST(Duration, FormatsShortestExactFormThatReadsBack) {
  EXPECT_EQ(formatDuration(90min), "1h30m");
  EXPECT_EQ(formatDuration(15s), "15s");
  EXPECT_EQ(formatDuration(100ms), "100ms");
  EXPECT_EQ(formatDuration(90s + 500ms), "1m30s500ms");
  EXPECT_EQ(formatDuration(-2min), "-2m");
  EXPECT_EQ(formatDuration(0s), "0s");
  EXPECT_EQ(formatDuration(parseDuration("1d12h").value()), "36h");
  for (Duration d : {Duration{1}, Duration{123456789012345}, Duration{-7}, Duration(48h)})
    EXPECT_EQ(parseDuration(formatDuration(d)).value(), d);
}

}  // namespace
}  // namespace engine::option
