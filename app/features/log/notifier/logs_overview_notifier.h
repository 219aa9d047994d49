// The state of the logs page: the core log newest first, filtered by a text (case-sensitive, on
// the message) and a least level, with the live view paused or running; a failure of the log
// repository is the state's value, as the repository answered it. Deliveries of the log
// repository are throttled to one per 250 ms window (the newest of the window wins); a text
// filter applies 200 ms after the last keystroke. A paused view holds back the newest delivery
// and shows it on resume.
//
// The page calls `viewHidden` when it leaves the screen and `viewShown` when it comes back: the
// subscription pauses while nobody looks (unless the user paused it already) and resumes when the
// page returns, unless the user paused it. The provider disposes the notifier 20 s after the
// last listener left. Main loop thread only.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "app/core/logger/logger.h"
#include "app/features/log/data/log_repository.h"
#include "app/utils/throttler.h"
#include "toolkit/async/task_scope.h"
#include "toolkit/state/async_value.h"
#include "toolkit/state/notifier.h"

namespace app::features::log {

struct LogsOverviewState {
  // The entries shown, or the repository's failure (of its `init` or its watch) as the value.
  tk::state::AsyncValue<Either<std::vector<LogEntity>>> logs =
      tk::state::AsyncValue<Either<std::vector<LogEntity>>>::loading();
  bool paused = false;
  std::string filter;
  std::optional<LogLevel> levelFilter;

  bool operator==(const LogsOverviewState&) const = default;
  // The entries shown; none while loading, on a failure or on an error.
  const std::vector<LogEntity>* entries() const;
  // "LogsOverviewState(logs: <logs>, paused: <paused>, filter: <filter>, levelFilter: <level>)".
  std::string toString() const;
};

// The entries of `newestFirst` that match: the message contains `filter` (when not empty) and
// the entry has no level or one at least `level` (when given).
std::vector<LogEntity> filterLogs(const std::vector<LogEntity>& newestFirst,
                                  const std::string& filter, std::optional<LogLevel> level);

class LogsOverviewNotifier final : public tk::state::Notifier<LogsOverviewState>,
                                   public core::logger::AppLogger {
 public:
  static constexpr tk::Duration kThrottleWindow{250};

  LogsOverviewState build() override;

  void filterMessage(std::optional<std::string> text);
  tk::Future<void> filterLevel(std::optional<LogLevel> level);
  void pause();
  void resume();
  tk::Future<void> clear();

  void viewHidden();
  void viewShown();

 private:
  using Delivery = Either<std::vector<LogEntity>>;

  tk::Future<void> listen();
  void receive(const Delivery& delivery);
  void throttled(Delivery delivery);
  void handle(const Delivery& delivery);
  void setSubscriptionPaused(bool paused);
  void updateState(LogsOverviewState next) { setState(std::move(next)); }

  tk::Clock* clock_ = nullptr;
  std::shared_ptr<tk::Subscription> subscription_;
  bool subscriptionPaused_ = false;
  std::optional<Delivery> heldWhilePaused_;
  std::optional<Delivery> windowNewest_;
  tk::Timer window_;
  std::vector<LogEntity> entries_;  // newest first
  std::unique_ptr<utils::CallbackDebouncer> debouncer_;
  std::optional<LogLevel> levelFilter_;
  std::string filter_;
  tk::TaskScope scope_;
};

inline const tk::state::NotifierProvider<LogsOverviewNotifier> logsOverviewNotifierProvider(
    {.name = "logsOverviewNotifierProvider",
     .autoDispose = true,
     .disposeDelay = tk::Duration(20000)});

}  // namespace app::features::log
