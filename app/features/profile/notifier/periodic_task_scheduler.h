// A periodic task on the app's clock. The loop runs the task when the last run finished at least
// `interval` ago (or never ran), looks again after half the interval otherwise, and repeats an
// unfinished run (failed or timed out) once `timeout` has passed since it began. Sleeps stay
// within the minimum and maximum check cycle. A run is waited for at most `timeout`; a task still
// going after that is never overlapped by another run. A run ends unfinished when the task
// answers a failure (logged with the run's line) or fails. The run status is kept in memory only.
// Main loop thread only; the scheduler must outlive its runs.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/core/model/failures.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/future.h"
#include "toolkit/async/result.h"
#include "toolkit/async/task_scope.h"

namespace app::features::profile {

class PeriodicTaskScheduler {
 public:
  // What a run answers: done, or the reason it did not finish.
  using Outcome = tk::Result<tk::Unit, core::model::FailurePtr>;
  using Task = std::function<tk::Future<Outcome>()>;

  struct Settings {
    std::string name;
    tk::Duration interval;
    tk::Duration timeout;
    tk::Duration minCycle;
    tk::Duration maxCycle;
  };

  // Throws std::invalid_argument unless the interval is at least twice the minimum cycle.
  PeriodicTaskScheduler(Settings settings, Task task, tk::Clock& clock);
  ~PeriodicTaskScheduler();

  // Begins the loop; without an earlier run the first run begins at once.
  void start();
  // Ends the loop; completes once a run in progress has ended (at most its time-out).
  tk::Future<void> stop();
  // Runs the task now, unless a run began at most the time-out ago and is still marked running;
  // completes when the run has ended.
  tk::Future<void> trigger();

  bool started() const { return started_; }

 private:
  struct Status {
    bool running = false;
    bool finished = false;
    tk::Clock::TimePoint startedAt{};
  };
  void check();
  void sleep(tk::Duration d);
  tk::Future<void> run();

  Settings settings_;
  Task task_;
  tk::Clock& clock_;
  std::optional<Status> status_;
  bool started_ = false;
  tk::Timer timer_;
  std::optional<tk::Future<Outcome>> inFlight_;  // the task itself, until it ends
  tk::TaskScope scope_;
};

}  // namespace app::features::profile
