// The WARP accounts' state: whether the user accepted the provider's terms ("warp_consent_given",
// read once when the notifier is built) and the state of the last configuration generation.
// `generateWarpConfig` and `generateWarp2Config` ask the core for the first or second account's
// configuration and store the account id, access token and WireGuard configuration it answers,
// in that order; both share one loading state, which is the only guard: a request that finds a
// generation running returns at once. They never fail: the outcome is in the state, a failure
// (`missingWarp` before any generation, or the core's refusal) as its value. Main loop thread
// only.
#pragma once

#include <memory>
#include <string>

#include "app/core/logger/logger.h"
#include "app/features/config_option/model/config_option_failure.h"
#include "toolkit/async/result.h"
#include "toolkit/state/async_value.h"
#include "toolkit/state/notifier.h"

namespace app::features::config_option {

inline constexpr char kWarpConsentGivenKey[] = "warp_consent_given";

// The last generation: the core's log text (empty when the accounts come from the store), or the
// failure that kept them.
using WarpGeneration = tk::Result<std::string, std::shared_ptr<const ConfigOptionFailure>>;

struct WarpOptions {
  bool consentGiven = false;
  tk::state::AsyncValue<WarpGeneration> configGeneration =
      tk::state::AsyncValue<WarpGeneration>::loading();
  bool operator==(const WarpOptions&) const = default;
  // "WarpOptions(consentGiven: <value>, configGeneration: <value>)".
  std::string toString() const;
};

class WarpOptionNotifier final : public tk::state::Notifier<WarpOptions>,
                                 public core::logger::AppLogger {
 public:
  WarpOptions build() override;
  tk::Future<void> generateWarpConfig();
  tk::Future<void> generateWarp2Config();

 private:
  struct AccountKeys;
  tk::Future<void> generate(const AccountKeys& keys);
};

inline const tk::state::NotifierProvider<WarpOptionNotifier> warpOptionNotifierProvider(
    {.name = "warpOptionNotifierProvider"});

}  // namespace app::features::config_option
