// The wire side of the update check: the manifest request (with its entity tag) and the three
// installation reports. Every call goes on the HTTP client's direct route. No call throws: every
// failure is an AppUpdateUnexpectedFailure carrying what the request raised (no connection,
// time-out, a status outside 200 to 299, an installation id that is no UUID). Stateless; main
// loop only.
#pragma once

#include <optional>
#include <string>

#include "app/core/http_client/dio_http_client.h"
#include "app/core/logger/logger.h"
#include "app/core/model/failures.h"
#include "app/features/app_update/model/app_update_failure.h"
#include "app/features/app_update/model/official_update_manifest.h"
#include "toolkit/async/result.h"

namespace app::features::app_update {

struct OfficialManifestResponse {
  std::optional<OfficialUpdateManifest> manifest;  // none on 304
  std::optional<std::string> etag;
  bool notModified = false;
};

// A report that reached the server, or why it did not.
using AppUpdateReport = tk::Result<tk::Unit, std::shared_ptr<const AppUpdateUnexpectedFailure>>;

class AppUpdateRepository {
 public:
  virtual ~AppUpdateRepository() = default;
  virtual core::model::Task<OfficialManifestResponse> getManifest(
      std::optional<std::string> ifNoneMatch, bool manual) = 0;
  virtual tk::Future<AppUpdateReport> reportHeartbeat(const Json& body,
                                                      const std::string& token) = 0;
  virtual tk::Future<AppUpdateReport> reportUpdateState(const std::string& installationId,
                                                        const Json& body,
                                                        const std::string& token) = 0;
  virtual tk::Future<AppUpdateReport> clearIgnoredVersion(const std::string& installationId,
                                                          const std::string& token) = 0;
};

class AppUpdateRepositoryImpl final : public AppUpdateRepository, public core::logger::InfraLogger {
 public:
  struct Endpoints {
    std::string manifest;       // the manifest document
    std::string heartbeat;      // the heartbeat report
    std::string installations;  // base of "/<id>/update-state" and "/<id>/ignored-version"
  };
  AppUpdateRepositoryImpl(core::http_client::DioHttpClient& http, Endpoints endpoints)
      : http_(http), endpoints_(std::move(endpoints)) {}

  core::model::Task<OfficialManifestResponse> getManifest(std::optional<std::string> ifNoneMatch,
                                                          bool manual) override;
  tk::Future<AppUpdateReport> reportHeartbeat(const Json& body, const std::string& token) override;
  tk::Future<AppUpdateReport> reportUpdateState(const std::string& installationId, const Json& body,
                                                const std::string& token) override;
  tk::Future<AppUpdateReport> clearIgnoredVersion(const std::string& installationId,
                                                  const std::string& token) override;

 private:
  tk::Future<core::model::Either<OfficialManifestResponse>> fetchManifest(
      std::optional<std::string> ifNoneMatch, bool manual);

  core::http_client::DioHttpClient& http_;
  Endpoints endpoints_;
};

}  // namespace app::features::app_update
