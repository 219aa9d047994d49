#include "app/startup/account_session.h"

#include "app/core/endpoints/endpoints.h"
#include "app/features/auth/data/client_auth_repository.h"

namespace app::startup {

namespace auth = features::auth;

std::string clientProfileName(const std::string& webHost) {
  std::string host = webHost;
  if (auto scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
  if (auto end = host.find_first_of("/:?#"); end != std::string::npos) host.erase(end);
  if (auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  return host.empty() ? webHost : host;
}

AccountSession::AccountSession(Deps deps) {
  auto built = core::localization::buildSync(deps.locale);
  translations_ = built ? std::move(*built) : std::make_unique<core::localization::Translations>();
  sync_ = std::make_unique<auth::ClientProfileSync>(
      *deps.repository, *deps.rows, features::profile::ProfilePathResolver(deps.workingDir),
      clientProfileName(core::endpoints::current().get("web_host")), *translations_);
  auto service = std::make_shared<auth::ClientAuthApiService>();
  auto repository = std::make_shared<auth::ClientAuthRepository>(
      service, auth::clientDeviceIdSource(*deps.store));
  notifier_ = std::make_unique<auth::ClientAuthNotifier>(
      auth::ClientAuthServices{.repository = repository,
                               .store = deps.store,
                               .profiles = sync_.get(),
                               .connection = nullptr,
                               .translations = translations_.get(),
                               .appVersion = [v = deps.appVersion] { return v; }});
}

}  // namespace app::startup
