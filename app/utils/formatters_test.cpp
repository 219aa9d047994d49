#include <gtest/gtest.h>

#include "app/utils/byte_formatter.h"
#include "app/utils/text_direction.h"

namespace app::utils {
namespace {

TEST(ByteFormatter, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {size(0), "0B"},
      {size(1023), "1023B"},
      {size(1024), "1KiB"},
      {size(1536), "1.5KiB"},
      {size(1048576), "1MiB"},
      {size(1234567), "1.18MiB"},
      {size(1073741824LL * 1024 * 1024 * 3), "3PiB"},
      {size(INT64_MAX), "8EiB"},
      {size(-2048), "-2KiB"},
      {sizeGB(536870912), "0.5GiB"},
      {sizeGB(0), "0GiB"},
      {sizeGB(1073741824LL * 10), "10GiB"},
      {sizeOf(536870912, 1073741824LL * 100), "0.5GiB / 100GiB"},
      {speed(0), "0B/s"},
      {speed(2048), "2KiB/s"},
      {speed(1536 * 1024), "1.5MiB/s"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(DateTimeFormatter, EnglishFormWithTwentyFourHours) {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 3;
  EXPECT_EQ(formatDateTime(t), "Jan 5, 2025 14:03");
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 0;
  t.tm_min = 0;
  EXPECT_EQ(formatDateTime(t), "Dec 31, 2025 00:00");

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  EXPECT_EQ(formatDateTime(std::chrono::system_clock::from_time_t(now)), formatDateTime(local));
}

TEST(TextDirection, Table) {
  const std::pair<std::string_view, TextDirection> cases[] = {
      {"hello world", TextDirection::ltr},
      {"", TextDirection::ltr},
      {"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", TextDirection::rtl},          // Arabic word
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D hello", TextDirection::rtl},    // 1 of 2 words: 50 %
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D one two", TextDirection::ltr},  // 33 %
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 123 4567 http://example.com", TextDirection::rtl},
      {"(\xD8\xB3) a b", TextDirection::ltr},        // 1 of 3 words, punctuation before the letter
      {"a\xD8\xB3 \xD8\xB3 b", TextDirection::ltr},  // the first word starts left to right: 1 of 3
      {"123 456", TextDirection::ltr},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(textDirection(text), want) << text;
  EXPECT_EQ(fieldTextDirection(""), std::nullopt);
  EXPECT_EQ(fieldTextDirection("\xD8\xB3"), TextDirection::rtl);
}

}  // namespace
}  // namespace app::utils
