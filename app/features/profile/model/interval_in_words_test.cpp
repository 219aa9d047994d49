/*
 * Checks the wording over a table of intervals, including zero, singular and plural forms, and
 * values that rounding lifts into a larger unit.
 */
#include "app/features/profile/model/interval_in_words.h"

#include <gtest/gtest.h>

namespace app::features::profile::details {
namespace {

TEST(IntervalInWords, RoundsToTheLargestUnitThenWritesTheLargestHeld) {
  using namespace std::chrono;
  // 90 minutes pins the tie that rounds up; 45 days, about 1.48 months, rounds down.
  const std::pair<seconds, const char*> cases[] = {
      {hours(167), "1 week"},      {hours(47), "2 days"},    {hours(23), "23 hours"},
      {hours(24), "1 day"},        {hours(1), "1 hour"},     {seconds(0), "zero"},
      {seconds(59), "59 seconds"}, {minutes(90), "2 hours"}, {hours(24 * 45), "1 month"},
      {hours(24 * 400), "1 year"},
  };
  for (auto [interval, words] : cases)
    EXPECT_EQ(intervalInWords(interval), words) << interval.count();
}

}  // namespace
}  // namespace app::features::profile::details
