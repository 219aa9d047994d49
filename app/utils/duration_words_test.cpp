#include "app/utils/duration_words.h"

#include <gtest/gtest.h>

namespace app::utils {
namespace {

using core::localization::AppLocale;
using std::chrono::seconds;

TEST(DurationWordsTest, LargestUnitRoundedInEveryLocale) {
  struct Case {
    std::int64_t secs;
    AppLocale locale;
    std::string text;
  };
  const Case cases[] = {
      {600, AppLocale::en, "10 minutes"}, {60, AppLocale::en, "1 minute"},
      {90, AppLocale::en, "2 minutes"},  // rounded to the nearest minute
      {30, AppLocale::en, "30 seconds"},  {0, AppLocale::en, "0 seconds"},
      {-5, AppLocale::en, "0 seconds"},   {3600, AppLocale::en, "1 hour"},
      {7200, AppLocale::en, "2 hours"},   {86400 * 3, AppLocale::en, "3 days"},
      {600, AppLocale::fr, "10 minutes"}, {60, AppLocale::fr, "1 minute"},
      {60, AppLocale::ru, "1 минута"},    {120, AppLocale::ru, "2 минуты"},
      {600, AppLocale::ru, "10 минут"},   {21 * 60, AppLocale::ru, "21 минута"},
      {600, AppLocale::vi, "10 phút"},    {600, AppLocale::th, "10 นาที"},
      {600, AppLocale::zhCn, "10分钟"},   {7200, AppLocale::zhTw, "2 小時"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approximateDuration(seconds(c.secs), c.locale), c.text)
        << c.secs << " s in " << icuLocaleName(c.locale);
  }
}

TEST(DurationWordsTest, IcuNamesCarryTheCountry) {
  EXPECT_EQ(icuLocaleName(AppLocale::en), "en");
  EXPECT_EQ(icuLocaleName(AppLocale::zhCn), "zh_CN");
  EXPECT_EQ(icuLocaleName(AppLocale::zhTw), "zh_TW");
}

}  // namespace
}  // namespace app::utils
