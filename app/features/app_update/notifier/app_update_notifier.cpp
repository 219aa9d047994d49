#include "app/features/app_update/notifier/app_update_notifier.h"

#include <cstdio>
#include <ctime>

#include "base/uuid.h"

namespace app::features::app_update {
namespace {

using Kind = AppUpdateState::Kind;
namespace keys = update_keys;

// The status a report sends for a state; none for states that send nothing.
std::optional<std::string> statusText(Kind kind) {
  switch (kind) {
    case Kind::notAvailable:
      return "none";
    case Kind::unavailable:
      return "unavailable";
    case Kind::required:
      return "required";
    case Kind::deferred:
      return "deferred";
    case Kind::ignored:
      return "ignored";
    case Kind::available:
      return "available";
    default:
      return std::nullopt;
  }
}

std::shared_ptr<const AppUpdateUnexpectedFailure> unexpected(std::exception_ptr error) {
  return std::make_shared<AppUpdateUnexpectedFailure>(std::move(error));
}

std::string failureText(const core::model::FailurePtr& failure) {
  if (auto* f = dynamic_cast<const AppUpdateUnexpectedFailure*>(failure.get())) {
    return f->toString();
  }
  return "failure";
}

bool digitsAt(std::string_view s, std::size_t from, std::size_t count, int& out) {
  if (from + count > s.size()) return false;
  out = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string formatUtcIso8601(tk::Clock::WallTime time) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(time);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss clock{ms - day};
  char text[40];
  std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
      static_cast<long>(clock.seconds().count()), static_cast<long>(clock.subseconds().count()));
  return text;
}

std::optional<tk::Clock::WallTime> parseIso8601(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (!digitsAt(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digitsAt(s, 5, 2, mo) ||
      s[7] != '-' || !digitsAt(s, 8, 2, d)) {
    return std::nullopt;
  }
  std::size_t i = 10;
  microseconds fraction{0};
  if (i < s.size() && (s[i] == 'T' || s[i] == 't' || s[i] == ' ')) {
    if (!digitsAt(s, i + 1, 2, h) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digitsAt(s, i + 4, 2, mi)) {
      return std::nullopt;
    }
    i += 6;
    if (i < s.size() && s[i] == ':') {
      if (!digitsAt(s, i + 1, 2, sec)) return std::nullopt;
      i += 3;
      if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        std::size_t start = ++i;
        long long value = 0, scale = 1000000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          if (scale > 1) {
            scale /= 10;
            value += (s[i] - '0') * scale;
          }
          ++i;
        }
        if (i == start) return std::nullopt;
        fraction = microseconds(value);
      }
    }
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  auto local = sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) + seconds(sec) + fraction;
  std::string_view zone = s.substr(i);
  seconds offset{0};
  if (zone == "Z" || zone == "z") {
  } else if (zone.empty()) {
    // No zone: a local time of this machine.
    std::time_t guess = duration_cast<seconds>(local).count();
    std::tm tm{};
    ::localtime_r(&guess, &tm);
    offset = seconds(tm.tm_gmtoff);
  } else {
    int oh = 0, om = 0;
    if ((zone[0] != '+' && zone[0] != '-') || !digitsAt(zone, 1, 2, oh)) return std::nullopt;
    std::size_t at = 3;
    if (at < zone.size() && zone[at] == ':') ++at;
    if (at < zone.size() && !digitsAt(zone, at, 2, om)) return std::nullopt;
    if (at < zone.size() && at + 2 != zone.size()) return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (zone[0] == '-') offset = -offset;
  }
  return tk::Clock::WallTime(duration_cast<system_clock::duration>(local - offset));
}

AppUpdateNotifier::AppUpdateNotifier(AppUpdateRepository& repository,
                                     core::preferences::Store& store, RunningApp app,
                                     tk::Clock& clock)
    : repository_(repository), store_(store), app_(std::move(app)), clock_(clock) {}

std::optional<std::string> AppUpdateNotifier::read(const char* key) const {
  std::string value = pref(key).read();
  if (value.empty()) return std::nullopt;
  return value;
}

void AppUpdateNotifier::setState(AppUpdateState next) {
  state_ = std::move(next);
  changes_.add(state_);
}

AppUpdateState AppUpdateNotifier::finish(AppUpdateState next, std::optional<std::string> revision) {
  report(next, std::move(revision));
  setState(next);
  return next;
}

std::string AppUpdateNotifier::installationId() {
  std::string id = pref(keys::kInstallationId).read();
  if (base::isCanonicalUuid(id)) return id;
  // The id goes into report paths: anything else stored there is replaced, not sent.
  if (!id.empty()) loggy().warning("stored installation id is not a UUID; making a new one");
  id = base::randomUuid();
  pref(keys::kInstallationId).write(id);
  return id;
}

std::string AppUpdateNotifier::installationToken() {
  std::string token = pref(keys::kInstallationToken).read();
  if (!token.empty()) return token;
  token = base::randomUuid();
  pref(keys::kInstallationToken).write(token);
  return token;
}

tk::Future<void> AppUpdateNotifier::report(AppUpdateState state,
                                           std::optional<std::string> revision) {
  auto status = statusText(state.kind);
  if (!status) co_return;
  auto alive = scope_.lifetime();
  std::string id = installationId();
  std::string token = installationToken();
  Json heartbeat = {{"installationId", id},
                    {"platform", "linux"},
                    {"distributionChannel", UpdateChannel::current()},
                    {"appVersion", app_.version},
                    {"buildNumber", app_.buildNumber}};
  if (revision) heartbeat["manifestRevision"] = *revision;
  Json update = {{"targetVersion", state.versionInfo ? Json(state.versionInfo->version) : Json()}};
  if (revision) update["manifestRevision"] = *revision;
  update["status"] = *status;
  auto deferred = read(keys::kDeferredUntil);
  update["deferredUntil"] = deferred ? Json(*deferred) : Json();
  auto sent = co_await repository_.reportHeartbeat(heartbeat, token);
  if (alive.expired()) co_return;
  if (sent) sent = co_await repository_.reportUpdateState(id, update, token);
  if (!sent && !alive.expired()) loggy().warning("update status report deferred", sent.error());
}

tk::Future<void> AppUpdateNotifier::clearIgnoredVersion() {
  pref(keys::kIgnoredVersion).remove();
  pref(keys::kIgnoredAt).remove();
  std::string token = pref(keys::kInstallationToken).read();
  if (token.empty()) co_return;
  auto alive = scope_.lifetime();
  auto cleared = co_await repository_.clearIgnoredVersion(installationId(), token);
  if (alive.expired()) co_return;
  if (cleared) {
    pref(keys::kPendingIgnoreSync).remove();
    co_return;
  }
  loggy().warning("failed to clear ignored update on server", cleared.error());
  pref(keys::kPendingIgnoreSync).write("clear");
}

tk::Future<void> AppUpdateNotifier::syncPendingClear() {
  // A manual check whose clearing failed on the server left this flag; the next check (of any
  // kind) sends the clearing again.
  if (read(keys::kPendingIgnoreSync) != "clear") co_return;
  std::string token = pref(keys::kInstallationToken).read();
  if (token.empty()) co_return;
  auto alive = scope_.lifetime();
  auto cleared = co_await repository_.clearIgnoredVersion(installationId(), token);
  if (alive.expired()) co_return;
  if (cleared) {
    pref(keys::kPendingIgnoreSync).remove();
  } else {
    loggy().warning("failed to clear ignored update on server", cleared.error());
  }
}

AppUpdateState AppUpdateNotifier::decide(std::shared_ptr<const OfficialUpdateChannel> entry) const {
  if (entry->requiresUpdateFor(app_.version)) return AppUpdateState::of(Kind::required, entry);
  if (read(keys::kIgnoredVersion) == entry->identity()) {
    return AppUpdateState::of(Kind::ignored, entry);
  }
  auto until = read(keys::kDeferredUntil);
  auto end = until ? parseIso8601(*until) : std::nullopt;
  if (end && clock_.wallNow() < *end) return AppUpdateState::of(Kind::deferred, entry);
  return AppUpdateState::of(Kind::available, entry);
}

tk::Future<AppUpdateState> AppUpdateNotifier::check(bool manual) {
  auto alive = scope_.lifetime();
  if (manual) {
    co_await clearIgnoredVersion();
  } else {
    co_await syncPendingClear();
  }
  if (alive.expired()) co_return AppUpdateState{};
  setState(AppUpdateState::of(Kind::checking));
  auto result = co_await repository_.getManifest(read(keys::kManifestEtag), manual)();
  if (alive.expired()) co_return AppUpdateState{};
  if (!result) {
    loggy().warning("failed to fetch official update manifest: " + failureText(result.error()));
    auto failure = std::dynamic_pointer_cast<const AppUpdateUnexpectedFailure>(result.error());
    if (!failure) failure = std::make_shared<AppUpdateUnexpectedFailure>();
    auto next = AppUpdateState::error(failure);
    setState(next);
    co_return next;
  }
  std::optional<OfficialUpdateManifest> manifest;
  if (result->notModified) {
    if (auto cached = read(keys::kCachedManifest)) {
      try {
        manifest = OfficialUpdateManifest::fromJson(Json::parse(*cached));
      } catch (...) {
        loggy().warning("cached update manifest is invalid", std::current_exception());
      }
    }
  } else {
    manifest = std::move(result->manifest);
    pref(keys::kCachedManifest).write(manifest->toJson().dump());
    pref(keys::kManifestRevision).write(manifest->revision);
    if (result->etag) pref(keys::kManifestEtag).write(*result->etag);
  }
  if (!manifest) {
    auto next = AppUpdateState::error(
        unexpected(std::make_exception_ptr(FormatError("no cached update manifest"))));
    setState(next);
    co_return next;
  }
  if (!manual) pref(keys::kLastAutoCheckAt).write(formatUtcIso8601(clock_.wallNow()));

  auto found = manifest->channels.find(UpdateChannel::current());
  std::shared_ptr<const OfficialUpdateChannel> entry =
      found == manifest->channels.end() ? nullptr : found->second;
  if (!entry || entry->availability == UpdateAvailability::unavailable || !entry->action) {
    co_return finish(AppUpdateState::of(Kind::unavailable), manifest->revision);
  }
  // A version that does not parse ends the check in the error state rather than leaving it
  // checking for ever.
  try {
    if (!entry->isNewerThan(app_.version, app_.buildNumber)) {
      co_return finish(AppUpdateState::of(Kind::notAvailable, entry), manifest->revision);
    }
    co_return finish(decide(entry), manifest->revision);
  } catch (...) {
    loggy().warning("update version comparison failed", std::current_exception());
    auto next = AppUpdateState::error(unexpected(std::current_exception()));
    setState(next);
    co_return next;
  }
}

tk::Future<AppUpdateState> AppUpdateNotifier::checkAutomatically() {
  auto last = read(keys::kLastAutoCheckAt);
  auto at = last ? parseIso8601(*last) : std::nullopt;
  // A time in the future also counts as recent.
  if (at && clock_.wallNow() - *at < kAutoCheckInterval) co_return state_;
  co_return co_await check(false);
}

tk::Future<void> AppUpdateNotifier::deferRelease(
    std::shared_ptr<const OfficialUpdateChannel> entry) {
  pref(keys::kDeferredUntil).write(formatUtcIso8601(clock_.wallNow() + kDeferral));
  auto next = AppUpdateState::of(Kind::deferred, entry);
  setState(next);
  report(next, read(keys::kManifestRevision));
  co_return;
}

tk::Future<void> AppUpdateNotifier::ignoreRelease(
    std::shared_ptr<const OfficialUpdateChannel> entry) {
  pref(keys::kIgnoredVersion).write(entry->identity());
  pref(keys::kIgnoredAt).write(formatUtcIso8601(clock_.wallNow()));
  pref(keys::kDeferredUntil).remove();
  // The report below tells the server about this ignore; an older pending clearing must not
  // undo it.
  pref(keys::kPendingIgnoreSync).remove();
  auto next = AppUpdateState::of(Kind::ignored, entry);
  setState(next);
  report(next, read(keys::kManifestRevision));
  co_return;
}

}  // namespace app::features::app_update
