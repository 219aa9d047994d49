// The one way the app changes profiles: add them from a subscription URL or from pasted content,
// download a subscription and have the core validate it into `configs/<id>.json`, refresh a
// subscription, rename, activate and delete profiles, and ask the core for a profile's complete
// engine configuration. Every operation answers a failure (`ProfileFailure`) or a value; nothing
// is thrown to the caller.
//
// Failure rules: a download that is no profile at all (empty, an HTML page, neither JSON nor Clash
// YAML) is `notAProfile`, the core's refusal of the content is `invalidConfig`, and a missing core
// library, a transport error, a malformed header or a file error is an unexpected failure. An
// update that fails in any of these ways changes nothing stored: the working profile stays. A new
// profile's refused content leaves `kNoNodesPlaceholderConfig` in the file of its drawn id, and no
// row. An update of a profile whose update still runs is `updateRunning` and leaves the running
// one alone. Files the repository writes are
// replaced atomically and are private to the user (0600 in a 0700 directory); staging files never
// remain. Main loop thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/http_client/dio_http_client.h"
#include "app/core/logger/logger.h"
#include "app/features/profile/data/profile_data_source.h"
#include "app/features/profile/data/profile_parser.h"
#include "app/features/profile/data/profile_path_resolver.h"
#include "app/singbox/singbox_service.h"
#include "toolkit/async/cancel_token.h"
#include "toolkit/async/future.h"
#include "toolkit/async/stream.h"

namespace app::features::profile {

// The configuration written for a subscription that yields nothing usable (125 bytes).
inline constexpr std::string_view kNoNodesPlaceholderConfig =
    "{\n"
    "  \"_meta\": \"Generated because the subscription returned no nodes.\",\n"
    "  \"proxies\": [],\n"
    "  \"proxy-groups\": [],\n"
    "  \"rules\": []\n"
    "}\n";

// The user agent of a download when the options prefer the Xray core.
inline constexpr char kXrayUserAgent[] = "v2rayNG/1.8.23";

// The current options document (the core options as handed to the core).
using CurrentOptions = std::function<tk::Future<nlohmann::ordered_json>()>;

// `url` with its user information and query masked and its fragment dropped, for logs:
// "https://***@host/path?***".
std::string maskUrl(std::string_view url);

class ProfileRepository {
 public:
  template <class T>
  using Result = tk::Future<ProfileResult<T>>;
  using Unit = tk::Unit;

  virtual ~ProfileRepository() = default;
  virtual Result<Unit> init() = 0;
  virtual Result<std::optional<ProfileEntity>> getById(const std::string& id) = 0;
  virtual Result<std::optional<ProfileEntity>> getByName(const std::string& name) = 0;
  virtual tk::Stream<ProfileResult<std::vector<ProfileEntity>>> watchAll(
      ProfilesSort sort = ProfilesSort::lastUpdate, SortMode mode = SortMode::ascending) = 0;
  virtual tk::Stream<ProfileResult<std::optional<ProfileEntity>>> watchActiveProfile() = 0;
  virtual tk::Stream<ProfileResult<bool>> watchHasAnyProfile() = 0;
  virtual Result<Unit> add(RemoteProfileEntity profile, tk::CancelToken cancel = {}) = 0;
  virtual Result<Unit> addByUrl(std::string url, bool active, tk::CancelToken cancel = {}) = 0;
  virtual Result<Unit> addByContent(std::string content, bool active, std::string name) = 0;
  virtual Result<Unit> updateContent(std::string id, std::string content) = 0;
  virtual Result<Unit> updateSubscription(RemoteProfileEntity profile, tk::CancelToken cancel = {},
                                          bool patchBaseProfile = false) = 0;
  virtual Result<Unit> patch(ProfileEntity profile) = 0;
  // Writes only what a user edits of a profile: its name and, for a remote profile, its URL and
  // update interval (the active flag and the subscription figures stay as stored).
  virtual Result<Unit> patchBaseProfile(ProfileEntity profile) = 0;
  // Puts the edited outbounds (an editor document, {"outbounds": [...]}) into the profile's stored
  // configuration, keeping its groups, DNS and route, and has the core check the result before it
  // replaces the file. A refusal is `invalidConfig` and keeps the file.
  virtual Result<Unit> updateOutbounds(std::string id, std::string editedOutbounds) = 0;
  virtual Result<Unit> setAsActive(std::string id) = 0;
  virtual Result<Unit> deleteById(std::string id) = 0;
  virtual Result<std::string> generateConfig(std::string id) = 0;
};

class ProfileRepositoryImpl final : public ProfileRepository, public core::logger::InfraLogger {
 public:
  // Everything must outlive the repository.
  ProfileRepositoryImpl(ProfileDataSource& store, ProfilePathResolver paths,
                        std::shared_ptr<singbox::SingboxService> core, CurrentOptions options,
                        core::http_client::DioHttpClient& http,
                        tk::Clock& clock = tk::Clock::system());

  Result<Unit> init() override;
  Result<std::optional<ProfileEntity>> getById(const std::string& id) override;
  Result<std::optional<ProfileEntity>> getByName(const std::string& name) override;
  tk::Stream<ProfileResult<std::vector<ProfileEntity>>> watchAll(ProfilesSort sort,
                                                                 SortMode mode) override;
  using ProfileRepository::watchAll;
  tk::Stream<ProfileResult<std::optional<ProfileEntity>>> watchActiveProfile() override;
  tk::Stream<ProfileResult<bool>> watchHasAnyProfile() override;
  Result<Unit> add(RemoteProfileEntity profile, tk::CancelToken cancel = {}) override;
  Result<Unit> addByUrl(std::string url, bool active, tk::CancelToken cancel = {}) override;
  Result<Unit> addByContent(std::string content, bool active, std::string name) override;
  Result<Unit> updateContent(std::string id, std::string content) override;
  Result<Unit> updateSubscription(RemoteProfileEntity profile, tk::CancelToken cancel = {},
                                  bool patchBaseProfile = false) override;
  Result<Unit> patch(ProfileEntity profile) override;
  Result<Unit> patchBaseProfile(ProfileEntity profile) override;
  Result<Unit> updateOutbounds(std::string id, std::string editedOutbounds) override;
  Result<Unit> setAsActive(std::string id) override;
  Result<Unit> deleteById(std::string id) override;
  Result<std::string> generateConfig(std::string id) override;

  // Downloads `url` into the staging file of `id`, has the core validate it into the profile's
  // file and answers the parsed profile (a fresh id). A refusal writes the placeholder.
  // Throws on unexpected errors.
  Result<RemoteProfileEntity> fetch(std::string url, std::string id, tk::CancelToken cancel);
  // Throws when the core cannot be reached at all; a refusal is `invalidConfig`.
  Result<Unit> validateConfig(std::filesystem::path finalPath, std::filesystem::path stagingPath);

  static HeaderMap parseHeadersFromContent(std::string_view content) {
    return profile::parseHeadersFromContent(content);
  }
  // Whether a failure text of the core bridge says the core library is missing or unusable.
  static bool isCoreUnavailable(const std::string& failure);

 private:
  // The parsed profile once the core accepted the download; a refusal is `invalidConfig`.
  Result<RemoteProfileEntity> downloadAndValidate(std::string url, std::filesystem::path finalPath,
                                                  std::filesystem::path stagingPath,
                                                  std::optional<std::string> userAgent,
                                                  tk::CancelToken cancel);
  // `fetch` without the placeholder: a refusal leaves the profile's file as it was.
  Result<RemoteProfileEntity> download(std::string url, std::string id, tk::CancelToken cancel);
  Result<Unit> updateContentBody(std::string id, std::string content);
  template <class T, class F>
  Result<T> guarded(const char* logLine, F body);
  void startChangeOptions(const nlohmann::ordered_json& options);

  ProfileDataSource& store_;
  ProfilePathResolver paths_;
  std::shared_ptr<singbox::SingboxService> core_;
  CurrentOptions options_;
  core::http_client::DioHttpClient& http_;
  tk::Clock& clock_;
  std::set<std::string> updating_;  // ids whose subscription update runs
};

// Replaces `file` with `content` atomically (temporary file beside it, flushed, renamed), mode
// 0600, creating its parent directory (0700) when missing.
void writeFileAtomically(const std::filesystem::path& file, std::string_view content);

}  // namespace app::features::profile
