#include "app/features/app_update/data/app_update_repository.h"

#include <stdexcept>

#include "app/features/app_update/model/app_update_failure.h"
#include "base/uuid.h"

namespace app::features::app_update {
namespace {

using core::model::Either;
using tk::http::Request;

Request reportRequest(const std::string& token) {
  Request r;
  r.headers.set("X-Update-Protocol-Version", "1");
  r.headers.set("X-Installation-Token", token);
  r.headers.set("Content-Type", "application/json");
  return r;
}

// The id goes into a URL path: only the canonical UUID form is let through.
const std::string& checkedId(const std::string& installationId) {
  if (!base::isCanonicalUuid(installationId)) {
    throw std::invalid_argument("installation id is not a UUID");
  }
  return installationId;
}

}  // namespace

// A member, not a lambda: the coroutine outlives the task object that starts it.
tk::Future<core::model::Either<OfficialManifestResponse>> AppUpdateRepositoryImpl::fetchManifest(
    std::optional<std::string> ifNoneMatch, bool manual) {
  Request options;
  if (!manual && ifNoneMatch) options.headers.set("If-None-Match", *ifNoneMatch);
  options.validateStatus = [](int status) { return status == 200 || status == 304; };
  // Built before the co_await: temporaries inside a co_await expression are fragile here.
  core::http_client::DioHttpClient::GetOptions get;
  get.directOnly = true;
  get.options = std::move(options);
  auto request = http_.get(endpoints_.manifest, std::move(get));
  auto response = co_await request;
  if (response.status == 304) {
    co_return OfficialManifestResponse{std::nullopt, std::nullopt, true};
  }
  if (!response.body.empty()) {
    Json body = Json::parse(response.body);
    if (!body.is_object()) throw FormatError("update manifest is not a JSON object");
    co_return OfficialManifestResponse{OfficialUpdateManifest::fromJson(body),
                                       response.headers.get("etag"), false};
  }
  loggy().warning("failed to fetch official update manifest");
  co_return std::unexpected(std::make_shared<AppUpdateUnexpectedFailure>());
}

core::model::Task<OfficialManifestResponse> AppUpdateRepositoryImpl::getManifest(
    std::optional<std::string> ifNoneMatch, bool manual) {
  return core::model::exceptionHandler<OfficialManifestResponse>(
      [this, ifNoneMatch, manual] { return fetchManifest(ifNoneMatch, manual); },
      [](std::exception_ptr e, std::optional<std::string> stack) -> core::model::FailurePtr {
        return std::make_shared<AppUpdateUnexpectedFailure>(std::move(e), std::move(stack));
      });
}

tk::Future<void> AppUpdateRepositoryImpl::reportHeartbeat(const Json& body,
                                                          const std::string& token) {
  co_await http_.post(endpoints_.heartbeat, body.dump(), reportRequest(token));
}

tk::Future<void> AppUpdateRepositoryImpl::reportUpdateState(const std::string& installationId,
                                                            const Json& body,
                                                            const std::string& token) {
  std::string url = endpoints_.installations + "/" + checkedId(installationId) + "/update-state";
  co_await http_.post(std::move(url), body.dump(), reportRequest(token));
}

tk::Future<void> AppUpdateRepositoryImpl::clearIgnoredVersion(const std::string& installationId,
                                                              const std::string& token) {
  std::string url = endpoints_.installations + "/" + checkedId(installationId) + "/ignored-version";
  co_await http_.del(std::move(url), reportRequest(token));
}

}  // namespace app::features::app_update
