#include "toolkit/sql/codecs.h"

#include <gtest/gtest.h>

namespace tk::sql {

enum class Kind { remote, local };
template <>
struct EnumNames<Kind> {
  static constexpr std::array<std::pair<Kind, std::string_view>, 2> values{
      {{Kind::remote, "remote"}, {Kind::local, "local"}}};
};

namespace {

using namespace std::chrono;

sys_time<microseconds> at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

TEST(SqlCodecs, ScalarsBoolsEnumsAndNulls) {
  EXPECT_EQ(Codec<bool>::encode(true), Value(std::int64_t{1}));
  EXPECT_EQ(Codec<bool>::encode(false), Value(std::int64_t{0}));
  EXPECT_TRUE(Codec<bool>::decode(std::int64_t{1}));
  EXPECT_THROW(Codec<bool>::decode(std::int64_t{2}), DecodeError);
  EXPECT_THROW(Codec<bool>::decode(std::string("true")), DecodeError);

  EXPECT_EQ(Codec<Kind>::encode(Kind::local), Value(std::string("local")));
  EXPECT_EQ(Codec<Kind>::decode(std::string("remote")), Kind::remote);
  EXPECT_THROW(Codec<Kind>::decode(std::string("Remote")), DecodeError);  // names match exactly

  EXPECT_EQ(Codec<std::optional<int>>::encode(std::nullopt), Value());
  EXPECT_EQ(Codec<std::optional<int>>::decode(Value()), std::nullopt);
  EXPECT_EQ(Codec<std::optional<int>>::decode(std::int64_t{5}), 5);
  EXPECT_THROW(Codec<int>::decode(Value()), DecodeError);
}

TEST(SqlCodecs, DurationsAreWholeSecondsTruncatedTowardZero) {
  struct Case {
    milliseconds in;
    std::int64_t stored;
  } cases[] = {{90700ms, 90}, {-1500ms, -1}, {0ms, 0}, {999ms, 0}, {3600000ms, 3600}};
  for (auto& c : cases) {
    EXPECT_EQ(Codec<milliseconds>::encode(c.in), Value(c.stored)) << c.in.count();
  }
  EXPECT_EQ(Codec<seconds>::decode(std::int64_t{90}), 90s);
  EXPECT_EQ(Codec<std::optional<seconds>>::encode(std::nullopt), Value());
}

TEST(SqlCodecs, DateTimesWriteUtcWithZAndLocalWithOffset) {
  auto plus8 = [](sys_seconds) { return seconds(8 * 3600); };
  auto minus330 = [](sys_seconds) { return -seconds(3 * 3600 + 30 * 60); };
  auto odd = [](sys_seconds) { return seconds(61); };
  const auto noon = at(2024, 5, 1, 12, 0, 0);
  EXPECT_EQ(formatDateTime({noon, true}), "2024-05-01T12:00:00.000Z");
  EXPECT_EQ(formatDateTime({noon, false}, plus8), "2024-05-01T20:00:00.000 +08:00");
  EXPECT_EQ(formatDateTime({noon, false}, minus330), "2024-05-01T08:30:00.000 -03:30");
  EXPECT_EQ(formatDateTime({at(2024, 5, 1, 12, 0, 0, 123456), true}),
            "2024-05-01T12:00:00.123456Z");
  EXPECT_EQ(formatDateTime({at(2024, 5, 1, 12, 0, 0, 7000), true}), "2024-05-01T12:00:00.007Z");
  EXPECT_THROW(formatDateTime({noon, false}, odd), std::invalid_argument);
}

TEST(SqlCodecs, DateTimesReadOffsetsAsLocalAndTheRestAsUtc) {
  const auto noon = at(2024, 5, 1, 12, 0, 0);
  struct Case {
    const char* text;
    sys_time<microseconds> instant;
    bool utc;
  } cases[] = {
      {"2024-05-01T12:00:00.000Z", noon, true},
      {"2024-05-01T12:00:00.000", noon, true},
      {"2024-05-01T12:00:00", noon, true},
      {"2024-05-01 12:00", noon, true},
      {"2024-05-01T20:00:00.000 +08:00", noon, false},
      {"2024-05-01T20:00:00+0800", noon, false},
      {"2024-05-01T04:00:00-08", noon, false},
      {"2024-05-01T12:00:00.1234567Z", at(2024, 5, 1, 12, 0, 0, 123456), true},
      {"2024-05-01", at(2024, 5, 1, 0, 0, 0), true},
  };
  for (auto& c : cases) {
    auto t = parseDateTime(c.text);
    EXPECT_EQ(t.instant, c.instant) << c.text;
    EXPECT_EQ(t.utc, c.utc) << c.text;
  }
  for (const char* bad : {"", "yesterday", "2024-13-01T00:00:00Z", "2024-02-30", "2024-05-01T25:00",
                          "2024-05-01T12:00:00Zjunk"}) {
    EXPECT_THROW(parseDateTime(bad), DecodeError) << bad;
  }
  // What is written reads back as the same instant and kind.
  DateTime local{at(2023, 12, 31, 23, 59, 59, 500000), false};
  EXPECT_EQ(parseDateTime(formatDateTime(local)), local);
}

}  // namespace
}  // namespace tk::sql
