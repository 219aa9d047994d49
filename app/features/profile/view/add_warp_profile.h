// "Add WARP" of the add-profile sheet: the user accepts the WARP terms once (the answer is kept
// as "warp_consent_given"), both WARP accounts are generated (their failures stay with the WARP
// options and do not stop this), then the WARP profile is added through the add-profile holder:
// the fixed two-line content for region "cn", the address `warpProfileUrl` for any other region.
//
// The consent dialog and the two generations belong to the WARP options; they are reached
// through `AddWarpProfileDeps`, so the options' own dialog and notifier plug in unchanged.
// Main loop thread only.
#pragma once

#include <functional>
#include <string>

#include "app/core/preferences/shared_preferences.h"
#include "toolkit/async/future.h"

namespace app::features::profile::add {

inline constexpr char kWarpConsentKey[] = "warp_consent_given";
inline constexpr char kRegionKey[] = "region";
// The region option's default.
inline constexpr char kDefaultRegion[] = "cn";
// The WARP profile of region cn: its title header names it "Vexlane WARP".
inline constexpr char kWarpProfileContent[] =
    "#profile-title: Vexlane WARP\nwarp://p1@auto#National&&detour=warp://p2@auto#WoW";

struct AddWarpProfileDeps {
  core::preferences::Store* store = nullptr;
  // The WARP terms dialog; true only when the user agreed.
  std::function<tk::Future<bool>()> askConsent;
  // The WARP options' generations of the first and second account.
  std::function<tk::Future<void>()> generateWarpConfig;
  std::function<tk::Future<void>()> generateWarp2Config;
  // `add` of the add-profile holder (a link or a content).
  std::function<tk::Future<void>(std::string)> addProfile;
  // Closes the sheet when the router can go back; may be empty.
  std::function<void()> closeSheet;
  std::string warpProfileUrl;
};

// Completes when the WARP profile's add has ended or the user declined.
tk::Future<void> addWarpProfile(AddWarpProfileDeps deps);

}  // namespace app::features::profile::add
