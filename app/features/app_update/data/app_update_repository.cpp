#include "app/features/app_update/data/app_update_repository.h"

#include <functional>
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

AppUpdateReport failedReport(std::exception_ptr error) {
  return std::unexpected(std::make_shared<AppUpdateUnexpectedFailure>(std::move(error)));
}

// The report's answer as a value: what the HTTP client raised, at once or through its future,
// becomes the failure.
tk::Future<AppUpdateReport> sent(const std::function<tk::Future<tk::http::Response>()>& send) {
  tk::Future<tk::http::Response> pending;
  try {
    pending = send();
  } catch (...) {
    return tk::makeValueFuture(failedReport(std::current_exception()));
  }
  return pending.then([](const tk::http::Response&) { return AppUpdateReport(tk::Unit{}); })
      .catchError([](std::exception_ptr e) { return failedReport(std::move(e)); });
}

// The id goes into a URL path: only the canonical UUID form is let through.
std::optional<tk::Future<AppUpdateReport>> refusedId(const std::string& installationId) {
  if (base::isCanonicalUuid(installationId)) return std::nullopt;
  return tk::makeValueFuture(failedReport(
      std::make_exception_ptr(std::invalid_argument("installation id is not a UUID"))));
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

tk::Future<AppUpdateReport> AppUpdateRepositoryImpl::reportHeartbeat(const Json& body,
                                                                     const std::string& token) {
  return sent([&] { return http_.post(endpoints_.heartbeat, body.dump(), reportRequest(token)); });
}

tk::Future<AppUpdateReport> AppUpdateRepositoryImpl::reportUpdateState(
    const std::string& installationId, const Json& body, const std::string& token) {
  if (auto refused = refusedId(installationId)) return *refused;
  std::string url = endpoints_.installations + "/" + installationId + "/update-state";
  return sent([&] { return http_.post(std::move(url), body.dump(), reportRequest(token)); });
}

tk::Future<AppUpdateReport> AppUpdateRepositoryImpl::clearIgnoredVersion(
    const std::string& installationId, const std::string& token) {
  if (auto refused = refusedId(installationId)) return *refused;
  std::string url = endpoints_.installations + "/" + installationId + "/ignored-version";
  return sent([&] { return http_.del(std::move(url), reportRequest(token)); });
}

}  // namespace app::features::app_update
