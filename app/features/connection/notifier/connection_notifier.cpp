#include "app/features/connection/notifier/connection_notifier.h"

#include "app/core/notification/user_messages.h"
#include "app/core/preferences/preference_provider.h"
#include "app/core/preferences/preferences_entry.h"
#include "app/features/connection/data/visible_nodes.h"
#include "toolkit/async/result.h"

namespace app::features::connection {
namespace {

namespace cf = connection_failure;
using profile::ProfileEntity;
using profile::RemoteProfileEntity;

ConnectionFailurePtr friendlyFailure(const char* code, const char* message) {
  return cf::unexpected(FriendlyConnectionError{code, message});
}

bool usedUp(const profile::SubscriptionInfo& info) {
  return info.total >= 1 && info.upload + info.download >= info.total;
}

// The profile downloaded again when its last update is 60 s old or more; none when the update
// or the read after it fails, finds nothing, or finds a local profile.
tk::Future<std::optional<RemoteProfileEntity>> refreshProfileIfNeeded(SubscriptionGate gate,
                                                                      RemoteProfileEntity profile) {
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(gate.clock->wallNow());
  if (now - profile.lastUpdate.instant < kSubscriptionRefreshAge) co_return profile;
  auto updated = co_await gate.profiles->updateSubscription(profile);
  if (!updated) co_return std::nullopt;
  auto read = co_await gate.profiles->getById(profile.id);
  if (!read || !read->has_value() || (*read)->remote() == nullptr) co_return std::nullopt;
  co_return *(*read)->remote();
}

tk::Future<bool> canConnectWithRestrictedSubscription(SubscriptionGate gate,
                                                      RemoteProfileEntity profile) {
  auto refreshed = co_await refreshProfileIfNeeded(gate, profile);
  const RemoteProfileEntity& current = refreshed ? *refreshed : profile;
  if (!current.subInfo) co_return false;
  if (!isRestrictedSubscription(*current.subInfo, gate.clock->wallNow())) co_return true;
  co_return co_await gate.hasVisibleNodes();
}

}  // namespace

ConnectionFailurePtr connectionFailureOf(const ConnectionState& state) {
  // A fault of the program broke the state itself.
  if (state.hasError()) return cf::unexpected(state.error());
  const auto* result = state.valueOrNull();
  if (result == nullptr) return nullptr;
  if (!*result) return result->error();
  return (*result)->connectionFailure();
}

const ConnectionStatus* connectionStatusOf(const ConnectionState& state) {
  const auto* result = state.valueOrNull();
  return result != nullptr && *result ? &**result : nullptr;
}

bool isConnected(const ConnectionState& state) {
  const auto* s = connectionStatusOf(state);
  return s != nullptr && *s == ConnectionStatus::connected();
}

bool isRestrictedSubscription(const profile::SubscriptionInfo& info, tk::Clock::WallTime now) {
  return info.isExpired(now) || usedUp(info);
}

tk::Future<bool> canConnectWithProfile(SubscriptionGate gate, ProfileEntity profile) {
  const RemoteProfileEntity* remote = profile.remote();
  if (remote == nullptr || !remote->subInfo ||
      !isRestrictedSubscription(*remote->subInfo, gate.clock->wallNow())) {
    return tk::makeValueFuture(true);
  }
  return canConnectWithRestrictedSubscription(std::move(gate), *remote);
}

tk::Future<ConnectionFailurePtr> preflightProfileFailure(SubscriptionGate gate,
                                                         ProfileEntity profile) {
  if (co_await canConnectWithProfile(gate, profile)) co_return nullptr;
  const RemoteProfileEntity* remote = profile.remote();
  if (remote == nullptr || !remote->subInfo) co_return nullptr;
  if (remote->subInfo->isExpired(gate.clock->wallNow())) {
    co_return friendlyFailure(kSubscriptionExpired,
                              "Subscription expired. No free nodes are currently available.");
  }
  if (remote->subInfo->total > 0 && usedUp(*remote->subInfo)) {
    co_return friendlyFailure(kSubscriptionNoTraffic,
                              "No remaining traffic and no free nodes are currently available.");
  }
  co_return nullptr;
}

SubscriptionGate subscriptionGateOf(tk::state::Container& container) {
  SubscriptionGate gate;
  gate.profiles = container.read(profile::profileRepositoryProvider);
  gate.hasVisibleNodes = [&container] {
    return container.read(visibleNodesProvider)->hasVisibleNodes();
  };
  gate.clock = &container.clock();
  return gate;
}

ConnectionNotifier::~ConnectionNotifier() = default;

ConnectionState ConnectionNotifier::build() {
  auto repository = ref().watch(connectionRepositoryProvider);
  buildScope_.renew();
  ref().onDispose([this] {
    buildScope_.close();
    status_.cancel();
    actionLockTimer_.cancel();
  });
  repository_ = repository;
  ref().listen(profile::activeProfileProvider,
               [this](const profile::ActiveProfileState* prev,
                      const profile::ActiveProfileState& next) { onActiveProfile(prev, next); });
  startUp(repository, buildScope_.lifetime());
  return ConnectionState::loading();
}

tk::Future<void> ConnectionNotifier::startUp(std::shared_ptr<ConnectionRepository> repository,
                                             Lifetime build) {
  auto setup = co_await repository->setup();
  if (build.expired()) co_return;
  if (!setup) {
    loggy().error("error setting up connection repository: " + setup.error()->toString());
    // The window tells it too: a settings table another process holds, say, is the user's to
    // resolve.
    startupFailure_ = setup.error();
    setFailure(startupFailure_);
  }
  ensureStoppedOnStartup(repository).catchError([](std::exception_ptr e) {
    core::logger::Logger::named("ConnectionNotifier").debug("startup disconnect skipped", e);
  });
  status_ = repository->watchConnectionStatus().listen([this, build](const ConnectionStatus& s) {
    if (!build.expired()) onStatus(s);
  });
}

tk::Future<void> ConnectionNotifier::ensureStoppedOnStartup(
    std::shared_ptr<ConnectionRepository> repository) {
  if (startupStopDone_) co_return;
  startupStopDone_ = true;
  writeStartedByUser(false);
  tk::Clock& c = clock();
  const auto statuses = repository->watchConnectionStatus().first();
  const auto first = co_await tk::valueWithin(statuses, kStartupStatusWait, c);
  // No status in time: nothing is known to run.
  if (!first || first->kind() == ConnectionStatus::Kind::disconnected) co_return;
  const auto stopping = repository->disconnect();
  const auto stopped = co_await tk::valueWithin(stopping, kStartupStopLimit, c);
  // A failure of the stop changes nothing here; a stop that does not end in time is told.
  if (!stopped) {
    core::logger::Logger::named("ConnectionNotifier")
        .debug("startup disconnect skipped",
               std::make_exception_ptr(tk::TimeoutError(kStartupStopLimit)));
  }
}

void ConnectionNotifier::onStatus(const ConnectionStatus& status) {
  using K = ConnectionStatus::Kind;
  if (status.kind() == K::connected || status.kind() == K::disconnected) clearActionLock();
  if (status.kind() == K::disconnected && status.connectionFailure()) writeStartedByUser(false);
  loggy().info("connection status: " + status.format());
  if (startupFailure_ && status.kind() == K::disconnected && !status.connectionFailure()) {
    // A stopped core says nothing new: the start-up failure stays on show.
    setFailure(startupFailure_);
    return;
  }
  startupFailure_ = nullptr;
  const auto* before = connectionStatusOf(state());
  const bool fromData = before != nullptr && !(*before == ConnectionStatus::connected());
  setState(ConnectionState::data(status));
  if (fromData && status.kind() == K::connected) {
    core::notification::HapticService(*ref().read(core::preferences::sharedPreferencesProvider))
        .heavyImpact();
  }
}

void ConnectionNotifier::onActiveProfile(const profile::ActiveProfileState* prev,
                                         const profile::ActiveProfileState& next) {
  const auto a = prev != nullptr ? profile::activeProfileOf(*prev) : std::nullopt;
  const auto b = profile::activeProfileOf(next);
  if (!a) return;
  if (b && b->id() == a->id()) return;
  reconnect(b).catchError([this, alive = scope_.lifetime()](std::exception_ptr e) {
    if (!alive.expired()) loggy().warning("error reconnecting after the profile changed", e);
  });
}

tk::Future<void> ConnectionNotifier::toggleConnection() {
  if (shouldThrottleAction("toggle")) return tk::makeReadyFuture();
  if (actionLocked()) {
    loggy().debug("connection action is locked, ignoring repeated tap");
    return tk::makeReadyFuture();
  }
  if (isToggling_) {
    loggy().debug("toggle already running, ignoring repeated tap");
    return tk::makeReadyFuture();
  }
  isToggling_ = true;
  markActionLock();
  return runToggle().whenComplete([this, alive = scope_.lifetime()] {
    if (!alive.expired()) isToggling_ = false;
  });
}

tk::Future<void> ConnectionNotifier::runToggle() {
  core::notification::HapticService haptics(
      *ref().read(core::preferences::sharedPreferencesProvider));
  const ConnectionState current = state();
  if (current.hasError() || (current.hasValue() && !*current.valueOrNull())) {
    // After a failed operation (or a broken state) the button connects again.
    haptics.lightImpact();
    co_await connect();
    co_return;
  }
  const ConnectionStatus* status = connectionStatusOf(current);
  if (status == nullptr) co_return;  // loading: the lock waits for the first status
  switch (status->kind()) {
    case ConnectionStatus::Kind::disconnected:
      haptics.lightImpact();
      writeStartedByUser(true);
      co_await connect();
      break;
    case ConnectionStatus::Kind::connected:
      haptics.mediumImpact();
      writeStartedByUser(false);
      co_await disconnect();
      break;
    case ConnectionStatus::Kind::connecting:
    case ConnectionStatus::Kind::disconnecting:
      loggy().warning("switching status, debounce");
      clearActionLock();
      break;
  }
}

tk::Future<void> ConnectionNotifier::connect() {
  auto alive = scope_.lifetime();
  if (startupFailure_) {
    // Asked again: the start-up failure gives way, and this attempt's outcome is told anew.
    startupFailure_ = nullptr;
    setState(ConnectionState::data(ConnectionStatus::disconnected()));
  }
  auto active = co_await currentActiveProfile();
  if (alive.expired()) co_return;
  if (!active) {
    // The profile store could not be read: there is nothing to connect with.
    loggy().warning("error reading the active profile: " + active.error()->toString());
    clearActionLock();
    co_return;
  }
  const std::optional<ProfileEntity>& profile = *active;
  if (!profile) {
    loggy().info("no active profile, not connecting");
    clearActionLock();
    co_return;
  }
  auto failure = co_await preflightProfileFailure(gate(), *profile);
  if (alive.expired()) co_return;
  if (failure) {
    clearActionLock();
    writeStartedByUser(false);
    setState(ConnectionState::data(ConnectionStatus::disconnected(failure)));
    co_return;
  }
  auto result =
      co_await repository()->connect(profile->id(), disableMemoryLimit(), profile->testUrl());
  if (alive.expired() || result) co_return;
  clearActionLock();
  const std::string text = result.error()->toString();
  loggy().warning("error connecting: " + text);
  loggy().warning(text);
  // An error record reaches the crash and error reporting client when reporting is on.
  if (text.find("panic") != std::string::npos) loggy().error(text);
  writeStartedByUser(false);
  setFailure(result.error());
}

tk::Future<ConnectionResult<tk::Unit>> ConnectionNotifier::disconnect() {
  auto alive = scope_.lifetime();
  tk::Promise<void> done;
  pendingStop_ = done.future();
  auto result = co_await repository()->disconnect();
  done.setValue();
  if (alive.expired()) co_return result;
  pendingStop_.reset();
  if (result) co_return result;
  clearActionLock();
  loggy().warning("error disconnecting: " + result.error()->toString());
  setFailure(result.error());
  co_return result;
}

tk::Future<void> ConnectionNotifier::reconnect(std::optional<ProfileEntity> profile) {
  if (shouldThrottleAction("reconnect")) return tk::makeReadyFuture();
  if (!isConnected(state())) return tk::makeReadyFuture();
  if (actionLocked()) {
    loggy().debug("connection action is locked, skipping reconnect");
    return tk::makeReadyFuture();
  }
  if (isReconnecting_) {
    loggy().debug("reconnect in progress, skipping");
    return tk::makeReadyFuture();
  }
  if (!profile) {
    loggy().info("no active profile, disconnecting");
    // The failure is the state's now.
    return disconnect().then([](const ConnectionResult<tk::Unit>&) {});
  }
  return runReconnect(std::move(profile));
}

tk::Future<void> ConnectionNotifier::runReconnect(std::optional<ProfileEntity> profile) {
  auto alive = scope_.lifetime();
  auto failure = co_await preflightProfileFailure(gate(), *profile);
  if (alive.expired()) co_return;
  if (failure) {
    clearActionLock();
    writeStartedByUser(false);
    setState(ConnectionState::data(ConnectionStatus::disconnected(failure)));
    // The engine would otherwise go on carrying traffic through the refused profile while the
    // app shows it disconnected.
    co_await disconnect();
    co_return;
  }
  loggy().info("active profile changed, reconnecting");
  writeStartedByUser(true);
  isReconnecting_ = true;
  markActionLock();
  struct ClearFlag {
    ConnectionNotifier* self;
    Lifetime alive;
    ~ClearFlag() {
      if (!alive.expired()) self->isReconnecting_ = false;
    }
  } clear{this, alive};
  auto result =
      co_await repository()->reconnect(profile->id(), disableMemoryLimit(), profile->testUrl());
  if (alive.expired() || result) co_return;
  clearActionLock();
  loggy().warning("error reconnecting: " + result.error()->toString());
  setFailure(result.error());
}

tk::Future<ConnectionResult<tk::Unit>> ConnectionNotifier::abortConnection() {
  const auto nothing = [] { return tk::makeValueFuture(ConnectionResult<tk::Unit>(tk::Unit{})); };
  if (shouldThrottleAction("abort")) return nothing();
  const auto* s = connectionStatusOf(state());
  if (s == nullptr || (s->kind() != ConnectionStatus::Kind::connected &&
                       s->kind() != ConnectionStatus::Kind::connecting)) {
    return nothing();
  }
  loggy().debug("aborting connection");
  return disconnect();
}

tk::Future<ConnectionResult<tk::Unit>> ConnectionNotifier::stopForQuit() {
  auto alive = scope_.lifetime();
  if (pendingStop_) {
    tk::Future<void> pending = *pendingStop_;
    co_await pending;
    if (alive.expired()) co_return tk::Unit{};
  }
  const auto* s = connectionStatusOf(state());
  if (s != nullptr && s->kind() == ConnectionStatus::Kind::disconnected) co_return tk::Unit{};
  if (state().isLoading()) co_return tk::Unit{};  // the core was never set up by this run
  auto result = co_await repository()->disconnect();
  if (alive.expired() || result) co_return tk::Unit{};
  loggy().warning("error stopping the engine on quit: " + result.error()->toString());
  co_return result;
}

tk::Future<profile::ProfileResult<std::optional<ProfileEntity>>>
ConnectionNotifier::currentActiveProfile() {
  tk::state::Container& c = ref().container();
  const auto& now = c.read(profile::activeProfileProvider);
  if (const auto* v = now.valueOrNull()) return tk::makeValueFuture(*v);
  if (now.hasError()) {
    return tk::makeErrorFuture<profile::ProfileResult<std::optional<ProfileEntity>>>(now.error());
  }
  return c.future(profile::activeProfileProvider);
}

bool ConnectionNotifier::shouldThrottleAction(const std::string& action) {
  if (lastActionAt_ && clock().now() - *lastActionAt_ < kActionThrottle) {
    loggy().debug(action + " throttled to avoid rapid repeated taps");
    return true;
  }
  return false;
}

void ConnectionNotifier::markActionLock() {
  lastActionAt_ = clock().now();
  ref().container().notifier(connectionActionLockedProvider).set(true);
  actionLockTimer_.start(clock(), kActionLockLimit, [this] {
    loggy().warning("action lock timeout reached, force unlock");
    clearActionLock();
  });
}

void ConnectionNotifier::clearActionLock() {
  if (!actionLocked()) return;
  ref().container().notifier(connectionActionLockedProvider).set(false);
  actionLockTimer_.cancel();
}

bool ConnectionNotifier::actionLocked() {
  return ref().container().read(connectionActionLockedProvider);
}

void ConnectionNotifier::writeStartedByUser(bool value) {
  core::preferences::PreferencesEntry<bool>(
      *ref().read(core::preferences::sharedPreferencesProvider), kStartedByUserKey, false)
      .write(value);
}

bool ConnectionNotifier::disableMemoryLimit() {
  return core::preferences::PreferencesEntry<bool>(
             *ref().read(core::preferences::sharedPreferencesProvider), "disable_memory_limit",
             true)
      .read();
}

void ConnectionNotifier::setFailure(const ConnectionFailurePtr& failure) {
  setState(ConnectionState::data(ConnectionResult<ConnectionStatus>(std::unexpected(failure))));
}

SubscriptionGate ConnectionNotifier::gate() { return subscriptionGateOf(ref().container()); }

std::shared_ptr<ConnectionRepository> ConnectionNotifier::repository() { return repository_; }

tk::Clock& ConnectionNotifier::clock() { return ref().container().clock(); }

}  // namespace app::features::connection
