/*
 * Turns the log repository's deliveries into the state the logs page shows. A delivery passes from
 * the stream to receive, which keeps the latest one until a 250 ms window closes, then through
 * throttled to handle, which stores the list reversed in entries_ and publishes a filtered copy.
 * The filter methods work on entries_ again, so a changed filter needs no new delivery. A pause
 * closes a gate that receive and throttled both test, and a held delivery goes through receive
 * again when the gate opens. build must run first, because it sets the clock and debouncer that
 * later calls use.
 */
#include "app/features/log/notifier/logs_overview_notifier.h"

#include "app/features/log/model/log_failure.h"

namespace app::features::log {
namespace {

using Logs = tk::state::AsyncValue<Either<std::vector<LogEntity>>>;

// Puts the failure inside a data value, so `logs` then has a value although `entries()` gives
// null. The error form is kept for exceptions.
Logs failedWith(const core::model::FailurePtr& failure) {
  return Logs::data(std::unexpected(failure));
}

}  // namespace

// Looks through two layers: valueOrNull is null while loading or on an error, and the Either
// inside may still hold a failure. The pointer is borrowed, so don't keep it beyond the state it
// came from.
const std::vector<LogEntity>* LogsOverviewState::entries() const {
  const auto* result = logs.valueOrNull();
  return result != nullptr && result->has_value() ? &**result : nullptr;
}

std::string LogsOverviewState::toString() const {
  std::string logsText =
      logs.when([] { return std::string("AsyncLoading()"); },
                [](const Either<std::vector<LogEntity>>& shown) {
                  if (!shown) return "AsyncData(failure: " + shown.error()->toString() + ")";
                  std::string out = "AsyncData(value: [";
                  for (std::size_t i = 0; i < shown->size(); ++i) {
                    out += (i ? ", " : "") + (*shown)[i].toString();
                  }
                  return out + "])";
                },
                [](std::exception_ptr e) {
                  return "AsyncError(error: " + core::logger::describeError(e) + ")";
                });
  // The enum's number is the index into `members`, so that table has to stay in the order of the
  // enum values.
  std::string level =
      levelFilter
          ? std::string(
                core::model::EnumTable<LogLevel>::members[static_cast<int>(*levelFilter)].name)
          : "null";
  return "LogsOverviewState(logs: " + logsText + ", paused: " + (paused ? "true" : "false") +
         ", filter: " + filter + ", levelFilter: " + level + ")";
}

std::vector<LogEntity> filterLogs(const std::vector<LogEntity>& newestFirst,
                                  const std::string& filter, std::optional<LogLevel> level) {
  if (!level && filter.empty()) return newestFirst;
  std::vector<LogEntity> out;
  for (const auto& e : newestFirst) {
    bool text = filter.empty() || e.message.find(filter) != std::string::npos;
    // Levels compare by their enum numbers, so the enum must run from least to most severe. With
    // warn chosen, info is dropped, error stays, and an entry without a level stays too.
    bool severe = !level || !e.level || static_cast<int>(*e.level) >= static_cast<int>(*level);
    if (text && severe) out.push_back(e);
  }
  return out;
}

LogsOverviewState LogsOverviewNotifier::build() {
  clock_ = &ref().container().clock();
  debouncer_ = std::make_unique<utils::CallbackDebouncer>(*clock_);
  // Renewed before listen() takes its lifetime token, since the dispose of an earlier build closed
  // the scope.
  scope_.renew();
  // The scope closes first, so a callback that still runs during the cancelling below finds its
  // token expired and changes nothing.
  ref().onDispose([this] {
    loggy().debug("disposing");
    scope_.close();
    if (subscription_) subscription_->cancel();
    subscription_.reset();
    window_.cancel();
  });
  // The future is dropped because listen reports its failures through the state.
  listen();
  return LogsOverviewState{};
}

tk::Future<void> LogsOverviewNotifier::listen() {
  loggy().debug("adding listeners");
  if (subscription_) subscription_->cancel();
  subscription_.reset();
  // Taken before the await: the notifier may be disposed while the repository loads, and the token
  // is what tells the code afterwards not to touch members.
  auto alive = scope_.lifetime();
  Either<std::shared_ptr<LogRepository>> repo;
  try {
    repo = co_await ref().container().future(logRepositoryProvider);
  } catch (...) {
    // The provider could not be built at all (a fault, not the repository's failure).
    if (!alive.expired()) {
      auto next = state();
      next.logs = Logs::error(std::current_exception());
      updateState(std::move(next));
    }
    co_return;
  }
  if (alive.expired()) co_return;
  if (!repo) {
    auto next = state();
    next.logs = failedWith(repo.error());
    updateState(std::move(next));
    co_return;
  }
  subscription_ = std::make_shared<tk::Subscription>((*repo)->watchLogs().listen(
      [this, alive](const Delivery& d) {
        if (!alive.expired()) receive(d);
      },
      {},
      [this, alive] {
        // A delivery still held by the throttle is passed on when the stream ends.
        if (alive.expired() || !windowNewest_) return;
        // The exchange below empties the slot, so the delivery cannot be shown a second time by
        // the timer.
        window_.cancel();
        throttled(*std::exchange(windowNewest_, std::nullopt));
      }));
}

// A filled windowNewest_ also means that a window is open. With deliveries a at 0 ms and b and c
// at 100 ms, a starts the timer, b and c only replace the slot, and c is passed on at 250 ms. Even
// a lone delivery waits for its window to close.
void LogsOverviewNotifier::receive(const Delivery& delivery) {
  if (subscriptionPaused_) {
    heldWhilePaused_ = delivery;
    return;
  }
  // Read before the slot is overwritten, or each delivery would look as if a window were already
  // open and no timer would ever start.
  bool windowOpen = windowNewest_.has_value();
  windowNewest_ = delivery;
  if (windowOpen) return;
  auto alive = scope_.lifetime();
  window_.start(*clock_, kThrottleWindow, [this, alive] {
    if (alive.expired() || !windowNewest_) return;
    throttled(*std::exchange(windowNewest_, std::nullopt));
  });
}

// Tests the pause again, because it may have begun after receive let the delivery into the window.
void LogsOverviewNotifier::throttled(Delivery delivery) {
  if (subscriptionPaused_) {
    heldWhilePaused_ = std::move(delivery);
    return;
  }
  handle(delivery);
}

void LogsOverviewNotifier::handle(const Delivery& delivery) {
  auto next = state();
  if (!delivery) {
    entries_.clear();
    next.logs = failedWith(delivery.error());
  } else {
    // The repository lists the oldest entry first, so old, new becomes new, old. entries_ stays
    // unfiltered, which lets a looser filter bring entries back.
    entries_.assign(delivery->rbegin(), delivery->rend());
    // Uses the filter members and not the fields of the state, so a filter chosen while loading
    // already counts for the first list.
    next.logs = Logs::data(filterLogs(entries_, filter_, levelFilter_));
  }
  updateState(std::move(next));
}

// filter_ changes at once, so a delivery during the debounce delay already uses the new text; only
// the refiltering of the present list waits. No text means the same as an empty one.
void LogsOverviewNotifier::filterMessage(std::optional<std::string> text) {
  filter_ = text.value_or("");
  auto alive = scope_.lifetime();
  debouncer_->call([this, alive] {
    // While loading or after a failure there is no list to filter, and publishing one would hide
    // that condition.
    if (alive.expired() || !state().entries()) return;
    auto next = state();
    next.logs = Logs::data(filterLogs(entries_, filter_, levelFilter_));
    next.filter = filter_;
    updateState(std::move(next));
  });
}

// Applies at once, with no debounce, and the returned future is already complete. No level lifts
// the limit.
tk::Future<void> LogsOverviewNotifier::filterLevel(std::optional<LogLevel> level) {
  levelFilter_ = level;
  if (state().entries()) {
    auto next = state();
    next.logs = Logs::data(filterLogs(entries_, filter_, levelFilter_));
    next.levelFilter = level;
    updateState(std::move(next));
  }
  return tk::makeReadyFuture();
}

void LogsOverviewNotifier::setSubscriptionPaused(bool paused) {
  // The gate must be open before receive is called below, or the held delivery would go straight
  // back into its slot. It then takes a normal throttle window, so it appears 250 ms after the
  // resume.
  subscriptionPaused_ = paused;
  if (paused || !heldWhilePaused_) return;
  receive(*std::exchange(heldWhilePaused_, std::nullopt));
}

// `paused` in the state is the user's own pause; subscriptionPaused_ is the gate, which viewHidden
// closes as well.
void LogsOverviewNotifier::pause() {
  loggy().debug("pausing");
  setSubscriptionPaused(true);
  auto next = state();
  next.paused = true;
  updateState(std::move(next));
}

void LogsOverviewNotifier::resume() {
  loggy().debug("resuming");
  setSubscriptionPaused(false);
  auto next = state();
  next.paused = false;
  updateState(std::move(next));
}

// Leaves `paused` in the state alone, so the pause button doesn't change because the page was
// hidden.
void LogsOverviewNotifier::viewHidden() {
  if (subscriptionPaused_) return;
  loggy().debug("pausing");
  setSubscriptionPaused(true);
}

void LogsOverviewNotifier::viewShown() {
  if (state().paused || !subscriptionPaused_) return;
  loggy().debug("resuming");
  setSubscriptionPaused(false);
}

tk::Future<void> LogsOverviewNotifier::clear() {
  loggy().debug("clearing");
  auto alive = scope_.lifetime();
  const auto pendingRepository = ref().container().future(logRepositoryProvider);
  const Either<std::shared_ptr<LogRepository>> repo = co_await pendingRepository;
  if (alive.expired()) co_return;
  if (!repo) {
    loggy().warning("error clearing logs: " + repo.error()->toString());
    co_return;
  }
  // The first call makes the task and the second runs it.
  const auto clearing = (*repo)->clearLogs()();
  const Either<tk::Unit> result = co_await clearing;
  if (alive.expired()) co_return;
  if (!result) {
    loggy().warning("error clearing logs: " + result.error()->toString());
    co_return;
  }
  // Emptied as well as the state, or the next filter change would bring the cleared entries back.
  entries_.clear();
  auto next = state();
  next.logs = Logs::data({});
  updateState(std::move(next));
}

}  // namespace app::features::log
