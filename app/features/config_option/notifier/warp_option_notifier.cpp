/*
 * Asks the core for WARP configurations and publishes the progress and outcome as the notifier's
 * state. Both public requests pass their own set of preference keys to one shared coroutine, which
 * sets the state to loading, awaits the core, then either publishes the failure or stores the
 * answer and publishes its log. Errors travel as values: a refusal and an exception both become a
 * failure before they reach that coroutine, which then has one check to make. The initial state
 * comes from the preference store alone, without a call to the core.
 */
#include "app/features/config_option/notifier/warp_option_notifier.h"

#include "app/features/config_option/data/config_option_repository.h"
#include "app/features/config_option/model/config_option_failure.h"
#include "app/singbox/singbox_service_provider.h"

namespace app::features::config_option {

using Generation = tk::state::AsyncValue<WarpGeneration>;
using ConfigOptionFailurePtr = std::shared_ptr<const ConfigOptionFailure>;

namespace {

Generation generationFailed(ConfigOptionFailurePtr failure) {
  return Generation::data(std::unexpected(std::move(failure)));
}

ConfigOptionFailurePtr unexpectedWarpFailure(std::exception_ptr error) {
  return std::make_shared<ConfigOptionUnexpectedFailure>(std::move(error));
}

// The core's answer for one account, or its refusal (or what its call raised) as the failure.
tk::Future<tk::Result<singbox::WarpGenerationResult, ConfigOptionFailurePtr>> askCore(
    std::shared_ptr<singbox::SingboxService> core, std::string license, std::string token,
    std::string accountId) {
  // The service and the strings are by-value parameters, so they live in the coroutine's frame and
  // outlast the suspension below.
  try {
    // The call returns a callable; the second pair of parentheses runs it and gives the future to
    // await.
    const auto asked = core->generateWarpConfig(license, token, accountId)();
    const singbox::CoreResult<singbox::WarpGenerationResult> answer = co_await asked;
    if (!answer) {
      // A refusal is only text, while the failure wraps an exception, so the text is put into a
      // runtime_error first.
      co_return std::unexpected(
          unexpectedWarpFailure(std::make_exception_ptr(std::runtime_error(answer.error()))));
    }
    co_return *answer;
  } catch (...) {
    co_return std::unexpected(unexpectedWarpFailure(std::current_exception()));
  }
}

}  // namespace

// The preferences of one account, in the order they are stored after a generation.
struct WarpOptionNotifier::AccountKeys {
  const PreferenceProvider<std::string>& licenseKey;
  const PreferenceProvider<std::string>& accountId;
  const PreferenceProvider<std::string>& accessToken;
  const PreferenceProvider<std::string>& wireguardConfig;
};

std::string WarpOptions::toString() const {
  // A failed generation prints as AsyncData, since the failure is a value of the state; AsyncError
  // is left for an error of the AsyncValue itself.
  std::string generation =
      configGeneration.when([] { return std::string("AsyncLoading()"); },
                            [](const WarpGeneration& last) {
                              if (!last)
                                return "AsyncData(failure: " + last.error()->toString() + ")";
                              return "AsyncData(value: " + *last + ")";
                            },
                            [](std::exception_ptr e) {
                              return "AsyncError(error: " + core::logger::describeError(e) + ")";
                            });
  return std::string("WarpOptions(consentGiven: ") + (consentGiven ? "true" : "false") +
         ", configGeneration: " + generation + ")";
}

WarpOptions WarpOptionNotifier::build() {
  WarpOptions options;
  auto* store = ref().read(core::preferences::sharedPreferencesProvider);
  options.consentGiven = store->getBool(kWarpConsentGivenKey).value_or(false);
  // Stays false if reading throws, so an unreadable account is treated like a missing one. Both
  // keys are needed: an id without a token still counts as missing. Only the first account is
  // looked at.
  bool stored = false;
  try {
    // Any stored text counts, the empty text included.
    stored = store->getString("warp-account-id").has_value() &&
             store->getString("warp-access-token").has_value();
  } catch (...) {
    loggy().warning("could not read the stored WARP account", std::current_exception());
  }
  options.configGeneration = stored
                                 ? Generation::data(std::string())
                                 : generationFailed(std::make_shared<MissingWarpConfigFailure>());
  return options;
}

tk::Future<void> WarpOptionNotifier::generateWarpConfig() {
  // Static because the coroutine takes the keys by reference and uses them again after it was
  // suspended, when a local of this function would be gone.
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
  // Nothing suspends between this check and the loading state set below, so on one thread two
  // requests cannot both get past it.
  if (state().configGeneration.isLoading()) co_return;
  bool consent = state().consentGiven;
  setState({consent, Generation::loading()});
  auto& r = ref();
  const auto asked = askCore(r.read(singbox::singboxServiceProvider), r.read(keys.licenseKey),
                             r.read(keys.accessToken), r.read(keys.accountId));
  const auto answer = co_await asked;
  if (!answer) {
    // Consent is taken from the state again, not from the copy made before the wait, so a change
    // in between is kept. Returning here leaves the stored account as it was.
    setState({state().consentGiven, generationFailed(answer.error())});
    co_return;
  }
  r.notifier(keys.accountId).update(answer->accountId);
  r.notifier(keys.accessToken).update(answer->accessToken);
  r.notifier(keys.wireguardConfig).update(answer->wireguardConfig);
  // Loading ends only after the three updates above were made, so a new request cannot start
  // between them.
  setState({state().consentGiven, Generation::data(answer->log)});
}

}  // namespace app::features::config_option
