#include "app/features/profile/model/profile_subscription_info.h"

#include <gtest/gtest.h>

namespace app::features::profile::overview {
namespace {

using namespace std::chrono;

TEST(ProfileSubscriptionInfo, UsedTotalAndRemainingTexts) {
  const core::localization::Translations t;
  const WallTime now = sys_days(2026y / 1 / 1) + 12h;
  auto at = [&](auto fromNow) { return localTime(now + fromNow); };
  const std::int64_t gib = 1LL << 30;
  struct Case {
    const char* what;
    SubscriptionInfo info;
    const char* used;
    const char* remaining;
    bool error;
  };
  const Case cases[] = {
      {"10 TiB exactly",
       {gib, gib, kUnlimitedShownAbove, at(days(10))},
       "2GiB / 10240GiB",
       "10 Days Remaining",
       false},
      {"one byte more",
       {gib, gib, kUnlimitedShownAbove + 1, at(days(10))},
       "∞ GiB",
       "10 Days Remaining",
       false},
      {"used up", {6 * gib, 5 * gib, 10 * gib, at(days(3))}, "11GiB / 10GiB", "Out of Quota", true},
      {"expired wins",
       {6 * gib, 5 * gib, 10 * gib, at(-hours(1))},
       "11GiB / 10GiB",
       "Expired",
       true},
      {"365 days and hours",
       {0, 0, gib, at(days(365) + hours(5))},
       "0GiB / 1GiB",
       "365 Days Remaining",
       false},
      {"366 days", {0, 0, gib, at(days(366))}, "0GiB / 1GiB", "∞ Days Remaining", false},
  };
  for (auto& c : cases) {
    auto texts = subscriptionTexts(c.info, now, t);
    EXPECT_EQ(texts.used, c.used) << c.what;
    EXPECT_EQ(texts.remaining, c.remaining) << c.what;
    EXPECT_EQ(texts.remainingIsError, c.error) << c.what;
  }
  EXPECT_EQ(subscriptionTexts(cases[0].info, now, t).usedLabel,
            "2GiB of 10240GiB Traffic Consumed");
}

TEST(ProfileSubscriptionInfo, LocalProfilesOfferNoLinkEntries) {
  EXPECT_EQ(menuEntries(LocalProfileEntity{"id", false, "L"}),
            (std::vector<MenuEntry>{MenuEntry::exportConfig, MenuEntry::edit, MenuEntry::remove}));
  EXPECT_EQ(menuEntries(RemoteProfileEntity{"id", false, "R", "https://h.example/s"}).size(), 6u);
}

}  // namespace
}  // namespace app::features::profile::overview
