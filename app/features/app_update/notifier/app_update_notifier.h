// Whether this build should be offered an update, and the user's answers. A check fetches the
// manifest (automatic checks send the stored entity tag and reuse the cached manifest on 304),
// compares this build's channel entry with the running version, applies "Later" (24 h, any
// release) and "Ignore" (one release identity, until the next manual check), reports every
// outcome to the service without waiting, and publishes the state. `checkAutomatically` skips
// the check while the last automatic check that obtained a manifest is under 24 h old.
//
// The installation id and token are random UUIDs made on first use; a stored id that is no UUID
// is replaced before it goes into a report's path. A manual check clears the ignored release, on
// the server too once a report has been sent; a clearing that failed there is retried by the
// next check. Main loop thread only; the repository, store and clock outlive the notifier.
#pragma once

#include <optional>
#include <string>

#include "app/core/logger/logger.h"
#include "app/core/preferences/preferences_entry.h"
#include "app/features/app_update/data/app_update_repository.h"
#include "app/features/app_update/model/app_update_state.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/stream.h"
#include "toolkit/async/task_scope.h"

namespace app::features::app_update {

namespace update_keys {
inline constexpr char kLastAutoCheckAt[] = "last_auto_check_at";
inline constexpr char kManifestEtag[] = "manifest_etag";
inline constexpr char kCachedManifest[] = "cached_update_manifest";
inline constexpr char kManifestRevision[] = "manifest_revision";
inline constexpr char kIgnoredVersion[] = "ignored_version";
inline constexpr char kIgnoredAt[] = "ignored_at";
inline constexpr char kDeferredUntil[] = "deferred_until";
inline constexpr char kPendingIgnoreSync[] = "pending_ignore_sync";
inline constexpr char kInstallationId[] = "update_installation_id";
inline constexpr char kInstallationToken[] = "update_installation_token";
}  // namespace update_keys

// UTC time as ISO-8601 with milliseconds and "Z"; the reader also takes other fractions and
// offsets, and answers none for a text that is no time.
std::string formatUtcIso8601(tk::Clock::WallTime time);
std::optional<tk::Clock::WallTime> parseIso8601(std::string_view text);

class AppUpdateNotifier final : public core::logger::AppLogger {
 public:
  static constexpr std::chrono::seconds kAutoCheckInterval{86400};
  static constexpr std::chrono::seconds kDeferral{86400};

  struct RunningApp {
    std::string version;
    std::string buildNumber;
  };
  AppUpdateNotifier(AppUpdateRepository& repository, core::preferences::Store& store,
                    RunningApp app, tk::Clock& clock = tk::Clock::system());

  const AppUpdateState& state() const { return state_; }
  // Every new state (not the current one).
  tk::Stream<AppUpdateState> changes() const { return changes_.stream(); }

  tk::Future<AppUpdateState> check(bool manual = false);
  tk::Future<AppUpdateState> checkAutomatically();
  tk::Future<void> deferRelease(std::shared_ptr<const OfficialUpdateChannel> entry);
  tk::Future<void> ignoreRelease(std::shared_ptr<const OfficialUpdateChannel> entry);

 private:
  core::preferences::PreferencesEntry<std::string> pref(const char* key) const {
    return {store_, key, ""};
  }
  std::optional<std::string> read(const char* key) const;
  void setState(AppUpdateState next);
  AppUpdateState finish(AppUpdateState next, std::optional<std::string> revision);
  std::string installationId();
  std::string installationToken();
  tk::Future<void> report(AppUpdateState state, std::optional<std::string> revision);
  tk::Future<void> clearIgnoredVersion();
  tk::Future<void> syncPendingClear();
  AppUpdateState decide(std::shared_ptr<const OfficialUpdateChannel> entry) const;

  AppUpdateRepository& repository_;
  core::preferences::Store& store_;
  RunningApp app_;
  tk::Clock& clock_;
  AppUpdateState state_;
  tk::StreamController<AppUpdateState> changes_;
  tk::TaskScope scope_;

 public:
  ~AppUpdateNotifier() { scope_.close(); }
};

}  // namespace app::features::app_update
