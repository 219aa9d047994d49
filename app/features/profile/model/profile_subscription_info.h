// The texts of a card's subscription line and of its actions menu, without widgets:
//  - `subscriptionTexts`: the used and total amount (or "∞ GiB" above 10 TiB) with its spoken
//    label, and the remaining text ("Expired", "Out of Quota", or the days remaining, "∞" beyond
//    365 days) with whether it takes the error colour;
//  - `menuEntries`: which entries a profile's menu offers (the link entries only for remote
//    profiles).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/core/localization/translations.h"
#include "app/features/profile/model/profile_entity.h"

namespace app::features::profile::overview {

// 10 TiB: larger totals are shown as unlimited.
inline constexpr std::int64_t kUnlimitedShownAbove = 10995116277760;

struct SubscriptionTexts {
  std::string used;       // "1.5GiB / 10GiB" or "∞ GiB"
  std::string usedLabel;  // "<used> of <total> Traffic Consumed"
  std::string remaining;
  bool remainingIsError = false;
};
SubscriptionTexts subscriptionTexts(const SubscriptionInfo& info, WallTime now,
                                    const core::localization::Translations& t);

enum class MenuEntry { update, shareLink, shareQr, exportConfig, edit, remove };
std::vector<MenuEntry> menuEntries(const ProfileEntity& profile);

}  // namespace app::features::profile::overview
