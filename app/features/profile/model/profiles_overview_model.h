// What the profiles sheet shows, decided without widgets:
//  - `profileTile`: a card's highlight, the spoken name of its select button, whether choosing it
//    does anything (not for the active profile), and the subscription line of a remote profile
//    with subscription figures (the used share for the bar, the texts of
//    profile_subscription_info.h);
//  - `sortRows` and `sortPress`: the rows of the sort dialog (the chosen key bold, with an arrow
//    that names the direction) and what pressing a row does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/localization/translations.h"
#include "app/features/profile/model/profile_entity.h"
#include "app/features/profile/model/profile_subscription_info.h"

namespace app::features::profile::overview {

struct SubscriptionLine {
  double usedShare = 0;  // 0..1, the bar's level
  SubscriptionTexts texts;
};

struct ProfileTile {
  bool highlighted = false;  // the active profile's card
  bool selectable = false;   // choosing the card makes it the active profile
  std::string selectLabel;   // the select button's spoken name
  std::optional<SubscriptionLine> subscription;
};
ProfileTile profileTile(const ProfileEntity& profile, WallTime now,
                        const core::localization::Translations& t);

struct SortArrow {
  std::string icon;   // "pan-up-symbolic" or "pan-down-symbolic"
  std::string label;  // "ascending" or "descending", its spoken name
};
struct SortRow {
  ProfilesSort key = ProfilesSort::lastUpdate;
  std::string icon;
  std::string text;
  bool chosen = false;             // shown bold
  std::optional<SortArrow> arrow;  // only on the chosen row
};
// Last update first, then name.
std::vector<SortRow> sortRows(const ProfilesSortChoice& current,
                              const core::localization::Translations& t);

// Pressing the chosen key's row flips its direction; another row chooses that key.
enum class SortPress { toggleMode, changeSort };
SortPress sortPress(const ProfilesSortChoice& current, ProfilesSort pressed);

}  // namespace app::features::profile::overview
