#include "app/features/profile/model/profiles_overview_model.h"

namespace app::features::profile::overview {
namespace {

struct SortKeyLook {
  ProfilesSort key;
  const char* icon;
};
constexpr SortKeyLook kSortKeys[] = {
    {ProfilesSort::lastUpdate, "document-open-recent-symbolic"},
    {ProfilesSort::name, "format-text-bold-symbolic"},
};

}  // namespace

ProfileTile profileTile(const ProfileEntity& profile, WallTime now,
                        const core::localization::Translations& t) {
  ProfileTile tile;
  tile.highlighted = profile.active();
  tile.selectable = !profile.active();
  tile.selectLabel = profile.active()
                         ? t.profile().activeProfileNameSemanticLabel(profile.name())
                         : t.profile().nonActiveProfileBtnSemanticLabel(profile.name());
  if (const auto* remote = profile.remote(); remote && remote->subInfo) {
    tile.subscription =
        SubscriptionLine{remote->subInfo->ratio(), subscriptionTexts(*remote->subInfo, now, t)};
  }
  return tile;
}

std::vector<SortRow> sortRows(const ProfilesSortChoice& current,
                              const core::localization::Translations& t) {
  std::vector<SortRow> rows;
  for (const SortKeyLook& look : kSortKeys) {
    SortRow row{look.key, look.icon, profile::present(look.key, t), current.by == look.key, {}};
    if (row.chosen) {
      const bool ascending = current.mode == SortMode::ascending;
      row.arrow = SortArrow{ascending ? "pan-up-symbolic" : "pan-down-symbolic",
                            ascending ? "ascending" : "descending"};
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

SortPress sortPress(const ProfilesSortChoice& current, ProfilesSort pressed) {
  return current.by == pressed ? SortPress::toggleMode : SortPress::changeSort;
}

}  // namespace app::features::profile::overview
