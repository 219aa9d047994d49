#include "app/features/profile/notifier/profiles_update_notifier.h"

#include <cstdio>

#include "toolkit/async/result.h"

namespace app::features::profile {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

constexpr auto kInterval = 900s;
constexpr auto kProfileTimeout = 25s;
constexpr auto kStartDelay = 2s;

}  // namespace

std::string formatLocalStamp(std::chrono::system_clock::time_point t) {
  auto instant = std::chrono::time_point_cast<microseconds>(t);
  auto offset = tk::sql::systemLocalOffset(std::chrono::floor<std::chrono::seconds>(instant));
  return formatWallClock(instant, offset, 'T');
}

std::optional<std::chrono::system_clock::time_point> parseLocalStamp(const std::string& text) {
  if (text.empty()) return std::nullopt;
  try {
    auto parsed = tk::sql::parseDateTime(text);
    if (!parsed.utc) return parsed.instant;  // carried its own offset
    // A zone-less text is a local wall-clock reading.
    auto offset =
        tk::sql::systemLocalOffset(std::chrono::floor<std::chrono::seconds>(parsed.instant));
    return parsed.instant - offset;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ForegroundProfilesUpdateNotifier::ForegroundProfilesUpdateNotifier(Deps deps)
    : deps_(std::move(deps)) {
  changes_ = tk::StreamController<State>(tk::StreamController<State>::Options{.replayLast = true});
  scheduler_ = createScheduler();
  if (deps_.introCompleted() && deps_.signedIn()) {
    loggy().debug("intro done, starting");
    maybeStartScheduler(true);
  } else {
    loggy().debug("intro in process or not logged in, skipping");
  }
}

ForegroundProfilesUpdateNotifier::~ForegroundProfilesUpdateNotifier() { scope_.close(); }

std::shared_ptr<PeriodicTaskScheduler> ForegroundProfilesUpdateNotifier::createScheduler() {
  return std::make_shared<PeriodicTaskScheduler>(
      PeriodicTaskScheduler::Settings{"profiles update worker", kInterval, 300s, 300s, 10800s},
      [this] {
        loggy().debug("cycle [" + std::to_string(cycle_++) + "]");
        return updateProfiles().then(
            [](const ProfileResult<tk::Unit>& run) -> PeriodicTaskScheduler::Outcome {
              if (!run) return std::unexpected(run.error());
              return tk::Unit{};
            });
      },
      *deps_.clock);
}

void ForegroundProfilesUpdateNotifier::onSignedInChanged(std::optional<bool> previous, bool next) {
  bool before = previous.value_or(false);
  if (!before && next) maybeStartScheduler(deps_.introCompleted());
  if (before && !next) stopScheduler();
}

void ForegroundProfilesUpdateNotifier::onIntroCompletedChanged(bool value) {
  if (value) {
    maybeStartScheduler(true);
  } else {
    stopScheduler();
  }
}

void ForegroundProfilesUpdateNotifier::maybeStartScheduler(bool introCompleted) {
  if (!introCompleted || !deps_.signedIn() || running_ || startTimer_.active()) return;
  auto alive = scope_.lifetime();
  startTimer_.start(*deps_.clock, kStartDelay, [this, alive] {
    if (alive.expired()) return;
    if (running_) return;
    auto begin = [this, alive] {
      if (alive.expired()) return;
      // Both conditions may have changed while the timer or a stop was pending.
      if (!deps_.introCompleted() || !deps_.signedIn() || running_) return;
      if (!scheduler_) scheduler_ = createScheduler();
      running_ = true;
      scheduler_->start();
    };
    if (pendingStop_) {
      pendingStop_->then(begin);
    } else {
      begin();
    }
  });
}

void ForegroundProfilesUpdateNotifier::stopScheduler() {
  startTimer_.cancel();
  auto scheduler = std::move(scheduler_);
  scheduler_.reset();
  bool wasRunning = running_;
  running_ = false;
  if (!scheduler || !wasRunning) return;
  tk::Future<void> stopped = scheduler->stop();
  pendingStop_ = stopped;
  auto alive = scope_.lifetime();
  stopped.onComplete([this, alive, scheduler, stopped](const tk::Future<void>&) {
    if (alive.expired()) return;
    // A newer stop keeps its own completion.
    if (pendingStop_ && pendingStop_->isReady()) pendingStop_.reset();
  });
}

tk::Future<void> ForegroundProfilesUpdateNotifier::trigger() {
  loggy().debug("triggering update");
  force_ = true;
  if (!scheduler_) return tk::makeReadyFuture();
  return scheduler_->trigger();
}

tk::Future<void> ForegroundProfilesUpdateNotifier::dispose() {
  auto scheduler = std::move(scheduler_);
  scheduler_.reset();
  tk::Future<void> done = tk::makeReadyFuture();
  if (running_ && scheduler) done = scheduler->stop();
  if (pendingStop_) {
    auto pending = *pendingStop_;
    done = done.then([pending] { return pending; });
  }
  startTimer_.cancel();
  running_ = false;
  pendingStop_.reset();
  force_ = false;
  cycle_ = 0;
  return done.whenComplete([scheduler] {});
}

void ForegroundProfilesUpdateNotifier::setState(ProfileUpdateOutcome outcome) {
  state_ = State::data(std::move(outcome));
  changes_.add(state_);
}

tk::Future<ProfileResult<tk::Unit>> ForegroundProfilesUpdateNotifier::updateProfiles() {
  if (currentRun_ && !currentRun_->isReady()) {
    // Two runs never update profiles at the same time.
    loggy().debug("previous run still going, skipping");
    return tk::makeValueFuture(ProfileResult<tk::Unit>(tk::Unit{}));
  }
  bool force = force_;
  force_ = false;
  currentRun_ = runBody(force);
  return *currentRun_;
}

tk::Future<ProfileResult<tk::Unit>> ForegroundProfilesUpdateNotifier::runBody(bool force) {
  auto done = co_await updateDueProfiles(force);
  // Stamped whatever the run found; a list that could not be read fails the run.
  deps_.store->setString(kProfilesUpdateCheckKey, formatLocalStamp(deps_.clock->wallNow()));
  co_return done;
}

tk::Future<ProfileResult<tk::Unit>> ForegroundProfilesUpdateNotifier::updateDueProfiles(
    bool force) {
  auto now = deps_.clock->wallNow();
  auto stored = deps_.store->getString(kProfilesUpdateCheckKey);
  std::optional<std::chrono::system_clock::time_point> previous;
  if (stored) previous = parseLocalStamp(*stored);
  std::string previousText = previous ? formatLocalStamp(*previous) : "null";
  if (!force && previous && *previous + kInterval > now) {
    loggy().debug("too soon! previous run: [" + previousText + "]");
    co_return tk::Unit{};
  }
  loggy().debug(std::string(force ? "[FORCED] " : "") + "running, previous run: [" + previousText +
                "]");
  auto listed = co_await deps_.repository->watchAll().first();
  if (!listed) {
    loggy().error("error getting profiles");
    co_return std::unexpected(listed.error());
  }
  for (const ProfileEntity& listedProfile : *listed) {
    if (!listedProfile.isRemote()) continue;
    // The row as it is now: edits and deletions since the list was read count.
    auto fresh = co_await deps_.repository->getById(listedProfile.id());
    if (!fresh || !*fresh || !(*fresh)->isRemote()) continue;
    RemoteProfileEntity profile = *(*fresh)->remote();
    if (!force) {
      auto interval =
          profile.options ? std::optional(profile.options->updateInterval) : std::nullopt;
      auto elapsed = std::chrono::time_point_cast<microseconds>(deps_.clock->wallNow()) -
                     profile.lastUpdate.instant;
      if (!interval || elapsed < *interval) {
        loggy().debug("skipping profile [" + profile.id + "] update. last successful update: [" +
                      describe(profile.lastUpdate) + "] - interval: [" +
                      (interval ? describe(microseconds(*interval)) : "null") + "]");
        continue;
      }
    }
    // A download still going at the limit goes on; its late answer is dropped.
    const auto updating = deps_.repository->updateSubscription(profile);
    const auto answered = co_await tk::valueWithin(updating, kProfileTimeout, *deps_.clock);
    ProfileResult<tk::Unit> result = tk::Unit{};
    if (answered) {
      result = *answered;
    } else {
      loggy().debug("profile [" + profile.id + "] update timeout");
      setState({profile.name, false});
      result = std::unexpected(unexpectedFailure("timeout"));
    }
    if (!result) {
      loggy().debug("error updating profile [" + profile.id + "]", result.error());
      setState({profile.name, false});
      loggy().debug("profile [" + profile.id + "] update failed", result.error());
    } else {
      loggy().debug("profile [" + profile.id + "] updated successfully");
      setState({profile.name, true});
    }
  }
  co_return tk::Unit{};
}

}  // namespace app::features::profile
