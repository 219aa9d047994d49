// The rules of the about screen that need no widget: the local proxy addresses it offers to copy,
// what it shows (the version line; the contact buttons and the update row only where their
// service is there, the update row only for the general release), the update row's face, and the
// message after a manual update check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/core/app_info/app_info.h"
#include "app/core/localization/translations.h"
#include "app/features/app_update/model/app_update_state.h"

namespace app::features::about {

// "socks5://127.0.0.1:<port>" and "tproxy://127.0.0.1:<port>".
std::string mixedAddress(std::int64_t port);
std::string tproxyAddress(std::int64_t port);

struct AboutView {
  std::string versionText;              // "Version <version>"
  bool wechatButton = false;            // with a WeChat official account
  std::optional<std::string> mailLink;  // "mailto:<address>", with a support address
  bool updateRow = false;               // the general release with an update service
};
AboutView aboutView(const std::optional<core::app_info::AppInfoEntity>& appInfo, bool hasUpdates,
                    const std::string& supportEmail, const std::string& wechatOfficialAccount,
                    const core::localization::Translations& t);

// The update row's end: "checking" while a check runs, else "idle".
std::string updateRowFace(const app_update::AppUpdateState& state);

// The message after a manual check: a success for no update, the failure's title for a failed
// check (an unexpected one's when it has none); nothing for the other outcomes, which the update
// prompt answers.
struct UpdateCheckMessage {
  std::string text;
  bool error = false;
  bool operator==(const UpdateCheckMessage&) const = default;
};
std::optional<UpdateCheckMessage> updateCheckMessage(const app_update::AppUpdateState& result,
                                                     const core::localization::Translations& t);

}  // namespace app::features::about
