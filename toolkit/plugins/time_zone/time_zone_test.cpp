#include "toolkit/plugins/time_zone/time_zone.h"

#include <gtest/gtest.h>

namespace tk::plugins {
namespace {

TEST(TimeZone, ResolvesTheFirstHintThatNamesAZone) {
  struct Case {
    TimeZoneHints hints;
    std::string expected;
  };
  const Case cases[] = {
      {{"Asia/Tokyo", "/usr/share/zoneinfo/Europe/Paris", "America/Lima"}, "Asia/Tokyo"},
      {{":Asia/Tehran", std::nullopt, std::nullopt}, "Asia/Tehran"},
      {{":/usr/share/zoneinfo/Asia/Shanghai", std::nullopt, std::nullopt}, "Asia/Shanghai"},
      {{"UTC", "/usr/share/zoneinfo/Europe/Paris", std::nullopt}, "UTC"},
      {{"CET-1CEST", "/usr/share/zoneinfo/Europe/Berlin", std::nullopt}, "Europe/Berlin"},
      {{"", "../usr/share/zoneinfo/America/New_York", std::nullopt}, "America/New_York"},
      {{std::nullopt, "/usr/share/zoneinfo/posix/Asia/Bangkok", std::nullopt}, "Asia/Bangkok"},
      {{std::nullopt, "/etc/other", "Asia/Ho_Chi_Minh\n"}, "Asia/Ho_Chi_Minh"},
      {{std::nullopt, std::nullopt, "  Europe/Moscow  "}, "Europe/Moscow"},
      {{std::nullopt, std::nullopt, "../../etc/passwd"}, "UTC"},
      {{std::nullopt, std::nullopt, std::nullopt}, "UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveTimeZoneName(c.hints), c.expected)
        << c.hints.tzVariable.value_or("-") << " " << c.hints.localtimeLink.value_or("-");
  }
}

}  // namespace
}  // namespace tk::plugins
