#include "app/startup/profile_screen_services.h"

#include "app/core/endpoints/endpoints.h"
#include "app/core/logger/logger.h"
#include "app/core/notification/user_messages.h"
#include "app/features/config_option/notifier/warp_option_notifier.h"
#include "app/features/config_option/view/warp_options_widgets.h"
#include "app/startup/uri_log.h"

namespace app::startup {
namespace {

namespace profile = features::profile;
namespace config_option = features::config_option;

}  // namespace

ProfileScreenServices::ProfileScreenServices(Deps deps)
    : deps_(std::move(deps)),
      translations_(*deps_.locale),
      repository_(deps_.container->read(profile::profileRepositoryProvider).get()),
      uris_(launcher_, logUri) {
  add_ = makeAddHolder();
  updates_ = std::make_unique<profile::UpdateProfileFamily>(
      profile::UpdateProfileNotifier::Deps{
          .repository = repository_,
          .showFailure =
              [this](const profile::ProfileFailurePtr& f) {
                showFailure(*f, translations_.get().profile().update().failureMsg());
              },
          .showSuccess =
              [this](const std::string& name) {
                core::notification::CustomToast::success(
                    translations_.get().profile().update().namedSuccessMsg(name))
                    .show();
              }},
      deps_.container->clock());
  auto* account = deps_.account;
  auto* general = deps_.general;
  background_ = std::make_unique<profile::ForegroundProfilesUpdateNotifier>(
      profile::ForegroundProfilesUpdateNotifier::Deps{
          .repository = repository_,
          .store = deps_.store,
          .clock = &deps_.container->clock(),
          .introCompleted = [general] { return general->introCompleted.state(); },
          .signedIn = [account] { return account && account->state().signedIn(); }});
  if (account) {
    accountChanges_ = account->changes().listen(
        [this, previous = std::optional<bool>()](const features::auth::ClientAuthState& s) mutable {
          const bool now = s.signedIn();
          if (previous == now) return;
          background_->onSignedInChanged(previous, now);
          previous = now;
        });
  }
  introListener_ = general->introCompleted.addListener(
      [this](const bool& done) { background_->onIntroCompletedChanged(done); });
  background_->onIntroCompletedChanged(general->introCompleted.state());
}

ProfileScreenServices::~ProfileScreenServices() {
  accountChanges_.cancel();
  deps_.general->introCompleted.removeListener(introListener_);
}

std::unique_ptr<profile::AddProfileNotifier> ProfileScreenServices::makeAddHolder() {
  auto* repository = repository_;
  return std::make_unique<profile::AddProfileNotifier>(profile::AddProfileNotifier::Deps{
      .repository = repository,
      .activeProfile = [repository] { return repository->watchActiveProfile().first(); },
      .markNewProfileActive = [general =
                                   deps_.general] { return general->markNewProfileActive.state(); },
      .showFailure =
          [this](const profile::ProfileFailurePtr& f) {
            showFailure(*f, translations_.get().profile().add().failureMsg());
          },
      .randomDigit = [this] { return std::uniform_int_distribution<int>(0, 8)(random_); }});
}

void ProfileScreenServices::showFailure(const core::model::Failure& failure,
                                        const std::string& action) const {
  auto pair = core::model::ErrorPresenter(translations_.get()).presentError(failure, action);
  core::notification::CustomAlertDialog::fromErr(pair).show();
}

profile::ProfilePagesServices ProfileScreenServices::pages() {
  profile::ProfilePagesServices s;
  s.container = deps_.container;
  s.account = deps_.account;
  s.addProfile = [this](std::string input) { return add_->add(std::move(input)); };
  // Cancelling drops the holder (its download stops, its outcome is discarded); the next add
  // starts from a fresh one.
  s.cancelAdd = [this] { add_ = makeAddHolder(); };
  s.updateProfile = [this](profile::RemoteProfileEntity p) {
    auto holder = updates_->acquire(p.id);
    // The handle is kept until the update ended, so the holder stays for its loading test.
    holder->updateProfile(std::move(p)).whenComplete([holder] {});
  };
  s.updating = [this](const std::string& id) { return updates_->updating(id); };
  s.watchUpdates = [this](std::function<void(const std::string&)> changed) {
    return updates_->changes().listen(std::move(changed));
  };
  s.backgroundUpdates = background_.get();
  s.warp.store = deps_.store;
  s.warp.askConsent = [this]() -> tk::Future<bool> {
    // The provider's pages are below its web address, an endpoint setting.
    const std::string host = core::endpoints::current().get("warp_web_host");
    config_option::WarpLicenseAgreementModal::Links links{
        host + "/application/terms/", host + "/application/privacypolicy/",
        [this](const std::string& url) { uris_.tryLaunch(url); }};
    return config_option::WarpLicenseAgreementModal::show(deps_.window ? deps_.window() : nullptr,
                                                          translations_.get(), std::move(links))
        .then([](const std::optional<bool>& answer) { return answer.value_or(false); });
  };
  auto* container = deps_.container;
  s.warp.generateWarpConfig = [container] {
    return container->notifier(config_option::warpOptionNotifierProvider).generateWarpConfig();
  };
  s.warp.generateWarp2Config = [container] {
    return container->notifier(config_option::warpOptionNotifierProvider).generateWarp2Config();
  };
  s.warp.warpProfileUrl = core::endpoints::current().get("warp_profile_url");
  return s;
}

}  // namespace app::startup
