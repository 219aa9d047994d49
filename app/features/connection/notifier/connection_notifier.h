// The connection as the whole app sees it, and the user's three operations on it.
//
// `ConnectionNotifier` turns the connection repository's status stream into the app-wide state
// (loading, then a `ConnectionStatus`, or the `ConnectionFailure` of a failed operation as the
// value, as the repository answered it). When first built it sets the core up and stops an
// engine left running by an earlier run; it reconnects when the active profile changes to
// another profile while connected. `toggleConnection`, `reconnect` and `abortConnection` are
// guarded by a 1.5 s throttle, an action lock released by the next connected or disconnected
// status (30 s at the latest) and re-entrancy flags. Before a connect or reconnect the
// subscription preflight refuses an expired or used-up subscription whose configuration has no
// free node left. `stopForQuit` stops the engine whatever the guards say.
//
// Beside it: `serviceRunningProvider` (is the connection up), `connectionActionLockedProvider`
// (the lock, which disables the connection button) and `connectionEntryAllowedProvider` (may the
// active profile be connected at all). Every timer runs on the container's clock. Main loop
// thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/logger/logger.h"
#include "app/features/connection/data/connection_providers.h"
#include "app/features/connection/model/connection_status.h"
#include "app/features/profile/notifier/profile_notifiers.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/future.h"
#include "toolkit/async/task_scope.h"
#include "toolkit/state/async_value.h"
#include "toolkit/state/future_provider.h"
#include "toolkit/state/notifier.h"
#include "toolkit/state/provider.h"

namespace app::features::connection {

// Loading until the first status; then the status, or the failure of the last operation.
using ConnectionState = tk::state::AsyncValue<ConnectionResult<ConnectionStatus>>;

inline constexpr tk::Duration kActionThrottle = std::chrono::milliseconds(1500);
inline constexpr tk::Duration kActionLockLimit = std::chrono::seconds(30);
inline constexpr tk::Duration kStartupStatusWait = std::chrono::seconds(2);
inline constexpr tk::Duration kStartupStopLimit = std::chrono::seconds(8);
// A restricted subscription updated longer ago than this is downloaded again before deciding.
inline constexpr std::chrono::seconds kSubscriptionRefreshAge{60};

inline constexpr char kStartedByUserKey[] = "started_by_user";

// The failure of a failed operation, or the failure a disconnected status carries; null
// otherwise.
ConnectionFailurePtr connectionFailureOf(const ConnectionState& state);
// The status the state holds; null while loading and after a failed operation.
const ConnectionStatus* connectionStatusOf(const ConnectionState& state);
// Whether the state is the status `connected`.
bool isConnected(const ConnectionState& state);

// What the subscription checks need: the profile repository (a refresh downloads the
// subscription again), whether the active configuration still lists a visible node, the clock.
struct SubscriptionGate {
  std::shared_ptr<profile::ProfileRepository> profiles;
  std::function<tk::Future<bool>()> hasVisibleNodes;
  tk::Clock* clock = &tk::Clock::system();
};

// An expired subscription, or one with a traffic allowance (`total` at least 1) used up.
bool isRestrictedSubscription(const profile::SubscriptionInfo& info, tk::Clock::WallTime now);
// True unless the profile's subscription is restricted; a restricted one is refreshed when it
// is 60 s old or more and then allowed while it is no longer restricted or free nodes remain.
tk::Future<bool> canConnectWithProfile(SubscriptionGate gate, profile::ProfileEntity profile);
// None when the profile may be connected; otherwise "subscription_expired" or
// "subscription_no_traffic", judged on the profile as given.
tk::Future<ConnectionFailurePtr> preflightProfileFailure(SubscriptionGate gate,
                                                         profile::ProfileEntity profile);

// The state cell of the action lock; only the connection notifier writes it.
class ActionLockCell final : public tk::state::Notifier<bool> {
 public:
  bool build() override { return false; }
  void set(bool locked) { setState(locked); }
};

inline const tk::state::NotifierProvider<ActionLockCell> connectionActionLockedProvider{
    {.name = "connectionActionLockedProvider"}};

class ConnectionNotifier final : public tk::state::Notifier<ConnectionState>,
                                 public core::logger::AppLogger {
 public:
  ConnectionNotifier() = default;
  ~ConnectionNotifier() override;

  ConnectionState build() override;

  // Connects when disconnected or failed, disconnects when connected.
  tk::Future<void> toggleConnection();
  // Reconnects with `profile` while connected; none disconnects.
  tk::Future<void> reconnect(std::optional<profile::ProfileEntity> profile);
  // Disconnects when connected or connecting, unless an action began less than 1.5 s ago.
  // Answers the disconnect's failure, which the state holds too.
  tk::Future<ConnectionResult<tk::Unit>> abortConnection();
  // Stops the engine unless the state says it is stopped, whatever the throttle, the lock or a
  // running operation says, so quitting never leaves the desktop's proxy pointing at a port
  // that is about to close (stopping the engine restores the system proxy). A failed stop is
  // logged and answered.
  tk::Future<ConnectionResult<tk::Unit>> stopForQuit();

 private:
  // A lifetime that ends when the scope it was taken from closes: work checks it after each await.
  using Lifetime = std::weak_ptr<const void>;
  tk::Future<void> startUp(std::shared_ptr<ConnectionRepository> repository, Lifetime build);
  tk::Future<void> ensureStoppedOnStartup(std::shared_ptr<ConnectionRepository> repository);
  void onStatus(const ConnectionStatus& status);
  void onActiveProfile(const profile::ActiveProfileState* prev,
                       const profile::ActiveProfileState& next);
  tk::Future<void> runToggle();
  tk::Future<void> runReconnect(std::optional<profile::ProfileEntity> profile);
  tk::Future<void> connect();
  tk::Future<ConnectionResult<tk::Unit>> disconnect();
  tk::Future<profile::ProfileResult<std::optional<profile::ProfileEntity>>> currentActiveProfile();
  bool shouldThrottleAction(const std::string& action);
  void markActionLock();
  void clearActionLock();
  bool actionLocked();
  void writeStartedByUser(bool value);
  bool disableMemoryLimit();
  void setFailure(const ConnectionFailurePtr& failure);
  SubscriptionGate gate();
  std::shared_ptr<ConnectionRepository> repository();
  tk::Clock& clock();

  bool isReconnecting_ = false;
  bool startupStopDone_ = false;
  // Why the core could not be set up at start-up: shown in place of the stopped status until the
  // next connection action or another status.
  ConnectionFailurePtr startupFailure_;
  bool isToggling_ = false;
  tk::Timer actionLockTimer_;
  std::optional<tk::Clock::TimePoint> lastActionAt_;
  std::shared_ptr<ConnectionRepository> repository_;
  tk::Subscription status_;
  // The disconnect under way, so stopping for quit waits for it instead of stopping twice.
  std::optional<tk::Future<void>> pendingStop_;
  // The current build's work: renewed by each build, closed when the build is disposed.
  tk::TaskScope buildScope_;
  // This notifier's running operations; last, so it closes first. The operations check its
  // lifetime instead of being cut off at an await: a stop under way still answers its caller.
  tk::TaskScope scope_;
};

inline const tk::state::NotifierProvider<ConnectionNotifier> connectionNotifierProvider{
    {.name = "connectionNotifierProvider"}};

// Loading while the notifier loads; true for data `connected`, false for anything else.
// Dependents are told only when that answer changes.
inline const tk::state::Provider<tk::state::AsyncValue<bool>> serviceRunningProvider{
    [](tk::state::Ref& ref) {
      const ConnectionState& s = ref.watch(connectionNotifierProvider);
      if (s.isLoading()) return tk::state::AsyncValue<bool>::loading();
      return tk::state::AsyncValue<bool>::data(isConnected(s));
    },
    {.name = "serviceRunningProvider"}};

// The subscription checks over the providers of `container`.
SubscriptionGate subscriptionGateOf(tk::state::Container& container);

inline const tk::state::FutureProvider<bool> connectionEntryAllowedProvider{
    [](tk::state::Ref& ref) -> tk::Future<bool> {
      const auto profile = profile::activeProfileOf(ref.watch(profile::activeProfileProvider));
      if (!profile) return tk::makeValueFuture(false);
      return canConnectWithProfile(subscriptionGateOf(ref.container()), *profile);
    },
    {.name = "connectionEntryAllowedProvider"}};

}  // namespace app::features::connection
