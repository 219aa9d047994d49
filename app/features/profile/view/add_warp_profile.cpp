#include "app/features/profile/view/add_warp_profile.h"

#include "app/core/logger/logger.h"

namespace app::features::profile::add {
namespace {

// Waits for `f` and drops its failure: a failed generation is the WARP options' business.
tk::Future<void> ignoringFailure(std::function<tk::Future<void>()> run, const char* what) {
  if (!run) co_return;
  try {
    co_await run();
  } catch (...) {
    core::logger::Logger::named("AddWarpProfile").warning(what, std::current_exception());
  }
}

}  // namespace

tk::Future<void> addWarpProfile(AddWarpProfileDeps deps) {
  const bool consent = deps.store->getBool(kWarpConsentKey).value_or(false);
  const std::string region = deps.store->getString(kRegionKey).value_or(kDefaultRegion);
  if (deps.closeSheet) deps.closeSheet();
  if (!consent) {
    // Plain statements around each co_await: the compiler mishandles temporaries of a co_await
    // inside a conditional expression.
    if (!deps.askConsent) co_return;
    tk::Future<bool> asked = deps.askConsent();
    const bool agreed = co_await asked;
    if (!agreed) co_return;
  }
  deps.store->setBool(kWarpConsentKey, true);
  co_await ignoringFailure(deps.generateWarpConfig, "warp generation failed");
  co_await ignoringFailure(deps.generateWarp2Config, "warp2 generation failed");
  std::string input = deps.warpProfileUrl;
  if (region == "cn") input = kWarpProfileContent;
  tk::Future<void> added = deps.addProfile(std::move(input));
  co_await added;
}

}  // namespace app::features::profile::add
