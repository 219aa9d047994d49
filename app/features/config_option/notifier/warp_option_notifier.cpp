#include "app/features/config_option/notifier/warp_option_notifier.h"

#include "app/features/config_option/data/config_option_repository.h"
#include "app/features/config_option/model/config_option_failure.h"
#include "app/singbox/singbox_service_provider.h"

namespace app::features::config_option {

using Generation = tk::state::AsyncValue<std::string>;

// The preferences of one account, in the order they are stored after a generation.
struct WarpOptionNotifier::AccountKeys {
  const PreferenceProvider<std::string>& licenseKey;
  const PreferenceProvider<std::string>& accountId;
  const PreferenceProvider<std::string>& accessToken;
  const PreferenceProvider<std::string>& wireguardConfig;
};

std::string WarpOptions::toString() const {
  std::string generation =
      configGeneration.when([] { return std::string("AsyncLoading()"); },
                            [](const std::string& log) { return "AsyncData(value: " + log + ")"; },
                            [](std::exception_ptr e) {
                              if (auto* f = core::model::failureOf(e)) {
                                if (auto* c = dynamic_cast<const ConfigOptionFailure*>(f)) {
                                  return "AsyncError(error: " + c->toString() + ")";
                                }
                              }
                              return "AsyncError(error: " + core::logger::describeError(e) + ")";
                            });
  return std::string("WarpOptions(consentGiven: ") + (consentGiven ? "true" : "false") +
         ", configGeneration: " + generation + ")";
}

WarpOptions WarpOptionNotifier::build() {
  WarpOptions options;
  auto* store = ref().read(core::preferences::sharedPreferencesProvider);
  options.consentGiven = store->getBool(kWarpConsentGivenKey).value_or(false);
  bool stored = false;
  try {
    // Any stored text counts, the empty text included.
    stored = store->getString("warp-account-id").has_value() &&
             store->getString("warp-access-token").has_value();
  } catch (...) {
    loggy().warning("could not read the stored WARP account", std::current_exception());
  }
  options.configGeneration =
      stored ? Generation::data("")
             : Generation::error(std::make_exception_ptr(
                   core::model::FailureError(std::make_shared<MissingWarpConfigFailure>())));
  return options;
}

tk::Future<void> WarpOptionNotifier::generateWarpConfig() {
  static const AccountKeys first{ConfigOptions::warpLicenseKey, ConfigOptions::warpAccountId,
                                 ConfigOptions::warpAccessToken,
                                 ConfigOptions::warpWireguardConfig};
  return generate(first);
}

tk::Future<void> WarpOptionNotifier::generateWarp2Config() {
  static const AccountKeys second{ConfigOptions::warp2LicenseKey, ConfigOptions::warp2AccountId,
                                  ConfigOptions::warp2AccessToken,
                                  ConfigOptions::warp2WireguardConfig};
  return generate(second);
}

tk::Future<void> WarpOptionNotifier::generate(const AccountKeys& keys) {
  if (state().configGeneration.isLoading()) co_return;
  bool consent = state().consentGiven;
  setState({consent, Generation::loading()});
  Generation outcome = Generation::loading();
  try {
    auto& r = ref();
    std::string license = r.read(keys.licenseKey);
    std::string accountId = r.read(keys.accountId);
    std::string token = r.read(keys.accessToken);
    auto core = r.read(singbox::singboxServiceProvider);
    auto answer = co_await core->generateWarpConfig(license, token, accountId)();
    if (!answer) throw std::runtime_error(answer.error());
    r.notifier(keys.accountId).update(answer->accountId);
    r.notifier(keys.accessToken).update(answer->accessToken);
    r.notifier(keys.wireguardConfig).update(answer->wireguardConfig);
    outcome = Generation::data(answer->log);
  } catch (...) {
    outcome = Generation::error(std::current_exception());
  }
  setState({state().consentGiven, std::move(outcome)});
}

}  // namespace app::features::config_option
