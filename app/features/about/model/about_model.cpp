/*
 * Turns app information, service settings and update states into the strings and flags the about
 * page draws. The functions keep no state and touch no widget: the page takes its view once while
 * it is built, then asks for the row's face at each update state and for a message at the end of a
 * manual check.
 */
#include "app/features/about/model/about_model.h"

#include "app/core/model/failures.h"

namespace app::features::about {

std::string mixedAddress(std::int64_t port) { return "socks5://127.0.0.1:" + std::to_string(port); }
std::string tproxyAddress(std::int64_t port) {
  return "tproxy://127.0.0.1:" + std::to_string(port);
}

AboutView aboutView(const std::optional<core::app_info::AppInfoEntity>& appInfo, bool hasUpdates,
                    const std::string& supportEmail, const std::string& wechatOfficialAccount,
                    const core::localization::Translations& t) {
  AboutView view;
  view.versionText = t.about().version() + " " + (appInfo ? appInfo->presentVersion() : "");
  view.wechatButton = !wechatOfficialAccount.empty();
  if (!supportEmail.empty()) view.mailLink = "mailto:" + supportEmail;
  // A missing app information counts as no update row, and the check for it must come before
  // `release` is read.
  view.updateRow = hasUpdates && appInfo && appInfo->release == core::app_info::Release::general;
  return view;
}

std::string updateRowFace(const app_update::AppUpdateState& state) {
  return state.kind == app_update::AppUpdateState::Kind::checking ? "checking" : "idle";
}

std::optional<UpdateCheckMessage> updateCheckMessage(const app_update::AppUpdateState& result,
                                                     const core::localization::Translations& t) {
  using Kind = app_update::AppUpdateState::Kind;
  // Both kinds read as "nothing newer" to the user, so `unavailable` is told as a success too.
  if (result.kind == Kind::notAvailable || result.kind == Kind::unavailable) {
    return UpdateCheckMessage{t.appUpdate().notAvailableMsg(), false};
  }
  if (result.kind != Kind::error) return std::nullopt;
  return UpdateCheckMessage{result.failure
                                ? core::model::ErrorPresenter(t).errorToPair(*result.failure).type
                                : t.failure().unexpected(),
                            true};
}

}  // namespace app::features::about
