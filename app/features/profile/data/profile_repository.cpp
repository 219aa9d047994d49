#include "app/features/profile/data/profile_repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "app/features/profile/data/profile_content_check.h"
#include "app/features/profile/data/profile_outbounds.h"
#include "app/utils/uri.h"
#include "base/atomic_file.h"
#include "base/text.h"
#include "base/uuid.h"

namespace app::features::profile {
namespace {

namespace fs = std::filesystem;
using tk::Unit;

void ensurePrivateDirectory(const fs::path& dir) {
  if (fs::exists(dir)) return;
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

void removeIfPresent(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

// A staging file that is removed when the step that wrote it ends, whatever its outcome: an
// error passes on to the repository's guard, which turns it into the failure.
struct StagingFile {
  explicit StagingFile(fs::path p) : path(std::move(p)) {}
  fs::path path;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile() { removeIfPresent(path); }
};

// Marks a profile's update as running for as long as it lives.
struct RunningUpdate {
  RunningUpdate(std::set<std::string>& set, std::string profileId)
      : updating(set), id(std::move(profileId)) {}
  std::set<std::string>& updating;
  std::string id;
  RunningUpdate(const RunningUpdate&) = delete;
  RunningUpdate& operator=(const RunningUpdate&) = delete;
  ~RunningUpdate() { updating.erase(id); }
};

// The events of `in` as results: data mapped by `map` (a throw becomes a failure), errors as
// unexpected failures after `onError` has seen them.
template <class Out, class In, class F>
tk::Stream<ProfileResult<Out>> asResults(tk::Stream<In> in, F map,
                                         std::function<void(std::exception_ptr)> onError = {}) {
  return tk::Stream<ProfileResult<Out>>::create(
      [in, map, onError](tk::Emitter<ProfileResult<Out>> out) -> std::function<void()> {
        auto sub = std::make_shared<tk::Subscription>(in.listen(tk::Observer<In>{
            [out, map](const In& v) {
              try {
                out.add(ProfileResult<Out>(map(v)));
              } catch (...) {
                out.add(std::unexpected(unexpectedFailure(std::current_exception())));
              }
            },
            [out, onError](std::exception_ptr e) {
              if (onError) onError(e);
              out.add(std::unexpected(unexpectedFailure(e)));
            },
            [out] { out.close(); }}));
        return [sub] { sub->cancel(); };
      });
}

}  // namespace

std::string maskUrl(std::string_view url) {
  auto uri = utils::parseUri(base::trim(url));
  if (!uri || !uri->hasAuthority()) return "***";
  std::string out = uri->scheme + "://";
  if (uri->userInfo) out += "***@";
  out += *uri->host;
  if (uri->port) out += ":" + std::to_string(*uri->port);
  out += uri->path;
  if (uri->query) out += "?***";
  return out;
}

void writeFileAtomically(const fs::path& file, std::string_view content) {
  ensurePrivateDirectory(file.parent_path());
  base::throwOnFileError(base::writeFileAtomically(file, content));
}

ProfileRepositoryImpl::ProfileRepositoryImpl(ProfileDataSource& store, ProfilePathResolver paths,
                                             std::shared_ptr<singbox::SingboxService> core,
                                             CurrentOptions options,
                                             core::http_client::DioHttpClient& http,
                                             tk::Clock& clock)
    : store_(store),
      paths_(std::move(paths)),
      core_(std::move(core)),
      options_(std::move(options)),
      http_(http),
      clock_(clock) {}

bool ProfileRepositoryImpl::isCoreUnavailable(const std::string& failure) {
  // The bridge's readiness texts: the library could not be loaded or bound.
  return failure.starts_with("tarnwick-core native exports mismatch") ||
         failure.starts_with("tarnwick-core not ready");
}

template <class T, class F>
ProfileRepository::Result<T> ProfileRepositoryImpl::guarded(const char* logLine, F body) {
  std::exception_ptr error;
  try {
    co_return co_await body();
  } catch (...) {
    error = std::current_exception();
  }
  if (logLine) loggy().warning(logLine, error);
  co_return std::unexpected(unexpectedFailure(error));
}

ProfileRepository::Result<Unit> ProfileRepositoryImpl::init() {
  return guarded<Unit>(nullptr, [this]() -> Result<Unit> {
    ensurePrivateDirectory(paths_.directory());
    co_return Unit{};
  });
}

ProfileRepository::Result<std::optional<ProfileEntity>> ProfileRepositoryImpl::getById(
    const std::string& id) {
  return guarded<std::optional<ProfileEntity>>(
      nullptr, [this, id]() -> Result<std::optional<ProfileEntity>> {
        auto row = store_.getById(id);
        if (!row) co_return std::optional<ProfileEntity>();
        co_return std::optional<ProfileEntity>(toEntity(*row));
      });
}

ProfileRepository::Result<std::optional<ProfileEntity>> ProfileRepositoryImpl::getByName(
    const std::string& name) {
  return guarded<std::optional<ProfileEntity>>(
      nullptr, [this, name]() -> Result<std::optional<ProfileEntity>> {
        auto row = store_.getByName(name);
        if (!row) co_return std::optional<ProfileEntity>();
        co_return std::optional<ProfileEntity>(toEntity(*row));
      });
}

tk::Stream<ProfileResult<std::vector<ProfileEntity>>> ProfileRepositoryImpl::watchAll(
    ProfilesSort sort, SortMode mode) {
  return asResults<std::vector<ProfileEntity>>(store_.watchAll(sort, mode),
                                               [](const std::vector<ProfileEntry>& rows) {
                                                 std::vector<ProfileEntity> out;
                                                 for (auto& r : rows) out.push_back(toEntity(r));
                                                 return out;
                                               });
}

tk::Stream<ProfileResult<std::optional<ProfileEntity>>>
ProfileRepositoryImpl::watchActiveProfile() {
  return asResults<std::optional<ProfileEntity>>(
      store_.watchActiveProfile(),
      [](const std::optional<ProfileEntry>& row) -> std::optional<ProfileEntity> {
        if (!row) return std::nullopt;
        return toEntity(*row);
      },
      [this](std::exception_ptr e) { loggy().error("error watching active profile", e); });
}

tk::Stream<ProfileResult<bool>> ProfileRepositoryImpl::watchHasAnyProfile() {
  return asResults<bool>(store_.watchProfilesCount(), [](std::int64_t n) { return n != 0; });
}

void ProfileRepositoryImpl::startChangeOptions(const nlohmann::ordered_json& options) {
  // Queued before the parse or generation that follows: the core serves calls in order.
  core_->changeOptions(options)();
}

ProfileRepository::Result<Unit> ProfileRepositoryImpl::validateConfig(fs::path finalPath,
                                                                      fs::path stagingPath) {
  nlohmann::ordered_json options = co_await options_();
  startChangeOptions(options);
  auto parsed =
      co_await core_->validateConfigByPath(finalPath.string(), stagingPath.string(), false)();
  if (!parsed) {
    // A core that cannot be reached has judged nothing: that is no refusal of the content.
    if (isCoreUnavailable(parsed.error())) throw std::runtime_error(parsed.error());
    co_return std::unexpected(invalidConfigFailure(parsed.error()));
  }
  std::error_code ec;
  fs::permissions(finalPath, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace, ec);
  co_return Unit{};
}

ProfileRepository::Result<RemoteProfileEntity> ProfileRepositoryImpl::downloadAndValidate(
    std::string url, fs::path finalPath, fs::path stagingPath, std::optional<std::string> userAgent,
    tk::CancelToken cancel) {
  auto response = co_await http_.download(url, stagingPath, cancel, userAgent);
  // A server that answers an error page or nothing with 200 has sent no profile: that is a failed
  // download, not a subscription without servers, so the stored profile must stay.
  if (auto reason = notAProfileReason(stagingPath)) {
    co_return std::unexpected(notAProfileFailure(*reason));
  }
  HeaderMap headers = populateHeaders(headerMapOf(response.headers), stagingPath);
  // Read before the core sees the content, so a malformed header leaves the file as it was.
  RemoteProfileEntity parsed = ProfileParser::parse(url, headers, clock_.wallNow());
  auto validated = co_await validateConfig(finalPath, stagingPath);
  if (!validated) co_return std::unexpected(validated.error());
  co_return parsed;
}

ProfileRepository::Result<RemoteProfileEntity> ProfileRepositoryImpl::fetch(
    std::string url, std::string id, tk::CancelToken cancel) {
  fs::path finalPath = paths_.file(id);
  auto result = co_await download(std::move(url), std::move(id), cancel);
  if (!result && dynamic_cast<const ProfileInvalidConfigFailure*>(result.error().get())) {
    writeFileAtomically(finalPath, kNoNodesPlaceholderConfig);
  }
  co_return result;
}

ProfileRepository::Result<RemoteProfileEntity> ProfileRepositoryImpl::download(
    std::string url, std::string id, tk::CancelToken cancel) {
  fs::path finalPath = paths_.file(id);
  const StagingFile staging{paths_.tempFile(id)};
  ensurePrivateDirectory(paths_.directory());
  // Something other than a file in the configuration's place (a folder) would fail the core's
  // write and then the placeholder's: say so before downloading anything.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(finalPath, ec)) && !fs::is_regular_file(finalPath, ec)) {
    throw fs::filesystem_error(
        "cannot replace the configuration of the profile", finalPath,
        std::make_error_code(fs::is_directory(finalPath, ec) ? std::errc::is_a_directory
                                                             : std::errc::invalid_argument));
  }
  nlohmann::ordered_json options = co_await options_();
  std::string trimmed(base::trim(url));
  std::optional<std::string> userAgent;
  if (options.is_object() && options.value("use-xray-core-when-possible", false)) {
    userAgent = kXrayUserAgent;
  }
  co_return co_await downloadAndValidate(trimmed, finalPath, staging.path, userAgent, cancel);
}

ProfileRepository::Result<Unit> ProfileRepositoryImpl::add(RemoteProfileEntity profile,
                                                           tk::CancelToken cancel) {
  return guarded<Unit>("error adding profile", [this, profile, cancel]() -> Result<Unit> {
    auto fetched = co_await fetch(profile.url, profile.id, cancel);
    if (!fetched) co_return std::unexpected(fetched.error());
    RemoteProfileEntity row = profile;
    row.subInfo = fetched->subInfo;
    row.lastUpdate = localNow(clock_.wallNow());
    store_.insert(toEntry(row));
    co_return Unit{};
  });
}

ProfileRepository::Result<Unit> ProfileRepositoryImpl::addByUrl(std::string url, bool active,
                                                                tk::CancelToken cancel) {
  return guarded<Unit>("error adding profile by url",
                       [this, url, active, cancel]() -> Result<Unit> {
                         // The same subscription is the same URL, not one that merely contains it.
                         auto existing = store_.getByExactUrl(std::string(base::trim(url)));
                         if (existing && existing->type == ProfileType::remote) {
                           loggy().info("profile with same url already exists, updating");
                           RemoteProfileEntity current = *toEntity(*existing).remote();
                           auto updated = co_await updateSubscription(current, cancel, false);
                           if (!updated) co_return updated;
                           if (active) store_.edit(current.id, activeFlag(true));
                           co_return Unit{};
                         }
                         std::string id = newProfileId();
                         auto fetched = co_await fetch(url, id, cancel);
                         if (!fetched) co_return std::unexpected(fetched.error());
                         RemoteProfileEntity row = *fetched;
                         row.id = id;
                         row.active = active;
                         store_.insert(toEntry(row));
                         co_return Unit{};
                       });
}

ProfileRepository::Result<Unit> ProfileRepositoryImpl::updateContentBody(std::string id,
                                                                         std::string content) {
  const StagingFile staging{paths_.tempFile(id)};
  fs::path finalPath = paths_.file(id);
  writeFileAtomically(staging.path, content);
  co_return co_await validateConfig(finalPath, staging.path);
}

ProfileRepository::Result<Unit> ProfileRepositoryImpl::updateContent(std::string id,
                                                                     std::string content) {
  return guarded<Unit>("error adding profile by content", [this, id, content]() -> Result<Unit> {
    co_return co_await updateContentBody(id, content);
  });
}

ProfileRepository::Result<Unit> ProfileRepositoryImpl::addByContent(std::string content,
                                                                    bool active, std::string name) {
  return guarded<Unit>(
      "error adding profile by content", [this, content, active, name]() -> Result<Unit> {
        std::string id = newProfileId();
        auto validated = co_await updateContentBody(id, content);
        if (!validated) co_return validated;
        store_.insert(toEntry(
            LocalProfileEntity{id, active, name, localNow(clock_.wallNow()), std::nullopt}));
        co_return Unit{};
      });
}

ProfileRepository::Result<Unit> ProfileRepositoryImpl::updateSubscription(
    RemoteProfileEntity profile, tk::CancelToken cancel, bool patchBaseProfile) {
  return guarded<Unit>(
      "error updating profile", [this, profile, cancel, patchBaseProfile]() -> Result<Unit> {
        // Two downloads of one profile would share its staging file; the second is told instead.
        if (!updating_.insert(profile.id).second) {
          loggy().info("profile [" + profile.id + "] is already being updated");
          co_return std::unexpected(updateRunningFailure());
        }
        const RunningUpdate running{updating_, profile.id};
        loggy().debug("updating profile [" + profile.name + " (" + profile.id + ")]");
        // The core writes the profile's file only once it took the content: whatever fails
        // before that, its refusal too, leaves the working profile as it was.
        auto fetched = co_await download(profile.url, profile.id, cancel);
        if (!fetched) {
          if (dynamic_cast<const ProfileInvalidConfigFailure*>(fetched.error().get())) {
            loggy().warning("invalid subscription for profile [" + profile.id +
                            "], keeping the stored profile");
          }
          co_return std::unexpected(fetched.error());
        }
        // The row as it is now, not as the caller read it before the download: a profile deleted
        // meanwhile stays deleted, and the active flag is left to whoever changed it.
        if (!store_.getById(profile.id)) {
          removeIfPresent(paths_.file(profile.id));
          co_return std::unexpected(notFoundFailure());
        }
        ProfileEntriesCompanion patch = subInfoPatch(*fetched);
        if (patchBaseProfile) {
          patch.name = profile.name;
          patch.url = std::optional<std::string>(profile.url);
          patch.testUrl = profile.testUrl;
          patch.updateInterval =
              profile.options ? std::optional<std::chrono::seconds>(profile.options->updateInterval)
                              : std::optional<std::chrono::seconds>();
        }
        store_.edit(profile.id, patch);
        co_return Unit{};
      });
}

ProfileRepository::Result<Unit> ProfileRepositoryImpl::patch(ProfileEntity profile) {
  return guarded<Unit>("error editing profile", [this, profile]() -> Result<Unit> {
    loggy().debug("editing profile [" + profile.name() + " (" + profile.id() + ")]");
    store_.edit(profile.id(), toEntry(profile));
    co_return Unit{};
  });
}

ProfileRepository::Result<Unit> ProfileRepositoryImpl::patchBaseProfile(ProfileEntity profile) {
  return guarded<Unit>("error editing profile", [this, profile]() -> Result<Unit> {
    loggy().debug("editing profile [" + profile.name() + " (" + profile.id() + ")]");
    if (!store_.getById(profile.id())) co_return std::unexpected(notFoundFailure());
    ProfileEntriesCompanion edits;
    edits.name = profile.name();
    if (auto* remote = profile.remote()) {
      edits.url = std::optional<std::string>(remote->url);
      edits.updateInterval =
          remote->options ? std::optional<std::chrono::seconds>(remote->options->updateInterval)
                          : std::optional<std::chrono::seconds>();
    }
    store_.edit(profile.id(), edits);
    co_return Unit{};
  });
}

ProfileRepository::Result<Unit> ProfileRepositoryImpl::updateOutbounds(std::string id,
                                                                       std::string edited) {
  return guarded<Unit>("error editing profile outbounds", [this, id, edited]() -> Result<Unit> {
    std::ifstream in(paths_.file(id), std::ios::binary);
    if (!in) throw std::runtime_error("the configuration of the profile is missing");
    std::stringstream stored;
    stored << in.rdbuf();
    auto merged = mergeOutbounds(stored.str(), edited);
    if (!merged) co_return std::unexpected(invalidConfigFailure(merged.error()));
    co_return co_await updateContentBody(id, *merged);
  });
}

ProfileRepository::Result<Unit> ProfileRepositoryImpl::setAsActive(std::string id) {
  return guarded<Unit>(nullptr, [this, id]() -> Result<Unit> {
    // An unknown id changes nothing: the store would clear every active flag.
    if (!store_.getById(id)) co_return std::unexpected(notFoundFailure());
    store_.edit(id, activeFlag(true));
    co_return Unit{};
  });
}

ProfileRepository::Result<Unit> ProfileRepositoryImpl::deleteById(std::string id) {
  return guarded<Unit>(nullptr, [this, id]() -> Result<Unit> {
    store_.deleteById(id);
    if (!base::isCanonicalUuid(id)) {
      loggy().warning("profile [" + id + "] has no configuration file of its own");
      co_return Unit{};
    }
    std::error_code ec;
    if (!fs::remove(paths_.file(id), ec)) {
      if (ec) throw fs::filesystem_error("cannot delete the configuration", paths_.file(id), ec);
      loggy().info("configuration of profile [" + id + "] was already missing");
    }
    // The note of the servers its import left out describes that configuration only.
    if (!fs::remove(paths_.leftOutNote(id), ec) && ec) {
      throw fs::filesystem_error("cannot delete the import's note", paths_.leftOutNote(id), ec);
    }
    co_return Unit{};
  });
}

ProfileRepository::Result<std::string> ProfileRepositoryImpl::generateConfig(std::string id) {
  return guarded<std::string>(nullptr, [this, id]() -> Result<std::string> {
    fs::path file = paths_.file(id);
    nlohmann::ordered_json options = co_await options_();
    startChangeOptions(options);
    auto generated = co_await core_->generateFullConfigByPath(file.string())();
    if (!generated) co_return std::unexpected(unexpectedFailure(generated.error()));
    co_return *generated;
  });
}

}  // namespace app::features::profile
