/*
 * Checks the profiles sheet's display rules as plain values, with no widgets or store behind them.
 * Each test walks a table of cases through one function: `profileTile` for cards, `sortRows` for
 * the sort dialog, `sortPress` for a pressed row. Labels come from default-constructed
 * translations, so the expected texts are the English ones. The time is a fixed value passed in,
 * which keeps the remaining days independent of the day the test runs.
 */
#include "app/features/profile/model/profiles_overview_model.h"

#include <gtest/gtest.h>

namespace app::features::profile::overview {
namespace {

using namespace std::chrono;

TEST(ProfilesOverviewModel, ATileHighlightsTheActiveProfileAndOffersTheOthers) {
  const core::localization::Translations t;
  const WallTime now = sys_days(2026y / 3 / 1) + 9h;
  const std::int64_t gib = 1LL << 30;
  // Upload and download are 1 GiB each of 8 GiB, so the used share is (1 + 1) / 8 = 0.25. The
  // expiry lies five days after `now`, which gives "5 Days Remaining".
  const SubscriptionInfo quarterUsed{gib, gib, 8 * gib, localTime(now + days(5))};
  struct Case {
    const char* what;
    ProfileEntity profile;
    bool active;
    const char* label;
    // None means the tile must carry no subscription line at all.
    std::optional<double> usedShare;
  };
  const Case cases[] = {
      {"active local", LocalProfileEntity{"l", true, "Home"}, true,
       "Active Profile Name: \"Home\".", std::nullopt},
      {"inactive local", LocalProfileEntity{"l", false, "Home"}, false,
       "Select \"Home\" as Active Profile", std::nullopt},
      {"remote without figures", RemoteProfileEntity{"r", false, "Sub", "https://h.example/s"},
       false, "Select \"Sub\" as Active Profile", std::nullopt},
      {"remote with figures",
       RemoteProfileEntity{"r", true, "Sub", "https://h.example/s", {}, {}, {}, quarterUsed}, true,
       "Active Profile Name: \"Sub\".", 0.25},
  };
  for (const auto& c : cases) {
    const ProfileTile tile = profileTile(c.profile, now, t);
    EXPECT_EQ(tile.highlighted, c.active) << c.what;
    EXPECT_EQ(tile.selectable, !c.active) << c.what;
    EXPECT_EQ(tile.selectLabel, c.label) << c.what;
    // Fatal on a mismatch, because the checks below dereference the line.
    ASSERT_EQ(tile.subscription.has_value(), c.usedShare.has_value()) << c.what;
    if (!c.usedShare) continue;
    EXPECT_DOUBLE_EQ(tile.subscription->usedShare, *c.usedShare) << c.what;
    // The texts are those of the subscription line's own rules.
    EXPECT_EQ(tile.subscription->texts.used, subscriptionTexts(quarterUsed, now, t).used);
    EXPECT_EQ(tile.subscription->texts.remaining, "5 Days Remaining") << c.what;
  }
}

TEST(ProfilesOverviewModel, SortRowsBoldTheChosenKeyWithItsDirection) {
  const core::localization::Translations t;
  struct Case {
    ProfilesSortChoice current;
    // Index into the rows, whose order is fixed: 0 is last update, 1 is name.
    std::size_t chosenRow;
    const char* arrowIcon;
    const char* arrowLabel;
  };
  const Case cases[] = {
      {{ProfilesSort::lastUpdate, SortMode::ascending}, 0, "pan-up-symbolic", "ascending"},
      {{ProfilesSort::lastUpdate, SortMode::descending}, 0, "pan-down-symbolic", "descending"},
      {{ProfilesSort::name, SortMode::ascending}, 1, "pan-up-symbolic", "ascending"},
      {{ProfilesSort::name, SortMode::descending}, 1, "pan-down-symbolic", "descending"},
  };
  for (const auto& c : cases) {
    const std::vector<SortRow> rows = sortRows(c.current, t);
    // The size must hold before `rows[0]` and `rows[1]` are read; going on with fewer would be
    // undefined behaviour.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].key, ProfilesSort::lastUpdate);
    EXPECT_EQ(rows[0].icon, "document-open-recent-symbolic");
    EXPECT_EQ(rows[0].text, present(ProfilesSort::lastUpdate, t));
    EXPECT_EQ(rows[1].key, ProfilesSort::name);
    EXPECT_EQ(rows[1].icon, "format-text-bold-symbolic");
    EXPECT_EQ(rows[1].text, present(ProfilesSort::name, t));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // One row matches the index, so this also proves that the other row is neither bold nor
      // carries an arrow.
      const bool chosen = i == c.chosenRow;
      EXPECT_EQ(rows[i].chosen, chosen) << i;
      ASSERT_EQ(rows[i].arrow.has_value(), chosen) << i;
      if (!chosen) continue;
      EXPECT_EQ(rows[i].arrow->icon, c.arrowIcon);
      EXPECT_EQ(rows[i].arrow->label, c.arrowLabel);
    }
  }
}

TEST(ProfilesOverviewModel, PressingTheChosenKeyFlipsItAnotherKeyIsChosen) {
  struct Case {
    ProfilesSortChoice current;
    ProfilesSort pressed;
    SortPress does;
  };
  // Both keys are pressed while chosen and while not, with both directions present; the direction
  // held must not affect the answer.
  const Case cases[] = {
      {{ProfilesSort::lastUpdate, SortMode::ascending},
       ProfilesSort::lastUpdate,
       SortPress::toggleMode},
      {{ProfilesSort::lastUpdate, SortMode::descending}, ProfilesSort::name, SortPress::changeSort},
      {{ProfilesSort::name, SortMode::descending}, ProfilesSort::name, SortPress::toggleMode},
      {{ProfilesSort::name, SortMode::ascending}, ProfilesSort::lastUpdate, SortPress::changeSort},
  };
  for (const auto& c : cases) EXPECT_EQ(sortPress(c.current, c.pressed), c.does);
}

}  // namespace
}  // namespace app::features::profile::overview
