/*
 * Keeps a task repeating by alternating two steps: `check` decides from the last run's status
 * whether to run now or sleep, and both the timer and the end of a run lead back to `check`.
 * `started_` gates that cycle, so clearing it ends the loop without touching a run in progress.
 * `status_` describes the latest run for timing, while `inFlight_` follows the task itself, which
 * may outlive its time-out.
 */
#include "app/features/profile/notifier/periodic_task_scheduler.h"

#include <algorithm>
#include <stdexcept>

#include "app/core/logger/logger.h"

namespace app::features::profile {

PeriodicTaskScheduler::PeriodicTaskScheduler(Settings settings, Task task, tk::Clock& clock)
    : settings_(std::move(settings)), task_(std::move(task)), clock_(clock) {
  // Guarantees that the half-interval sleep in `check` is not stretched by the lower clamp: with a
  // 10 minute cycle the interval is at least 20, and half of that is still 10.
  if (settings_.interval < 2 * settings_.minCycle) {
    throw std::invalid_argument("the interval must be at least twice the minimum check cycle");
  }
}

PeriodicTaskScheduler::~PeriodicTaskScheduler() { scope_.close(); }

void PeriodicTaskScheduler::start() {
  if (started_) return;
  started_ = true;
  check();
}

tk::Future<void> PeriodicTaskScheduler::stop() {
  started_ = false;
  timer_.cancel();
  if (!inFlight_) return tk::makeReadyFuture();
  // The loop ends with the run it is in, which is bounded by the time-out.
  return inFlight_->timeout(settings_.timeout, clock_)
      .then([](const Outcome&) {})
      .catchError([](std::exception_ptr) {});
}

void PeriodicTaskScheduler::sleep(tk::Duration d) {
  d = std::clamp(d, settings_.minCycle, settings_.maxCycle);
  auto alive = scope_.lifetime();
  timer_.start(clock_, d, [this, alive] {
    if (!alive.expired() && started_) check();
  });
}

void PeriodicTaskScheduler::check() {
  if (!started_) return;
  auto now = clock_.now();
  if (!status_) {
    run();
    return;
  }
  auto since = std::chrono::duration_cast<tk::Duration>(now - status_->startedAt);
  if (status_->finished) {
    // Counted from the start of the run. With an interval of 10 h and limits that allow 5 h
    // sleeps, a run lasting 1 h is looked at again at 6 h and at 11 h, where the next one begins.
    if (since < settings_.interval) {
      sleep(settings_.interval / 2);
      return;
    }
  } else if (since < settings_.timeout) {
    sleep(std::max(settings_.timeout / 2, settings_.minCycle));
    return;
  }
  run();
}

tk::Future<void> PeriodicTaskScheduler::run() {
  if (inFlight_) {
    // A run that outlasted its time-out is still going: never run two at once.
    if (started_) sleep(settings_.minCycle);
    return tk::makeReadyFuture();
  }
  status_ = Status{true, false, clock_.now()};
  tk::Future<Outcome> task;
  try {
    task = task_();
  } catch (...) {
    task = tk::makeErrorFuture<Outcome>(std::current_exception());
  }
  // Stored before the callback below is attached, so a task that has already ended is still
  // cleared.
  inFlight_ = task;
  auto alive = scope_.lifetime();
  task.onComplete([this, alive](const tk::Future<Outcome>&) {
    if (!alive.expired()) inFlight_.reset();
  });
  // Names this run: a late answer must not change the status of a newer one.
  auto startedAt = status_->startedAt;
  return task.timeout(settings_.timeout, clock_)
      .then([this, alive, startedAt](const Outcome& outcome) {
        if (alive.expired()) return;
        if (status_ && status_->startedAt == startedAt) {
          status_->running = false;
          // A failure outcome leaves this false, so `check` retries after `timeout` instead of
          // `interval`.
          status_->finished = outcome.has_value();
        }
        if (!outcome) {
          core::logger::Logger::named(settings_.name).warning("run failed", outcome.error());
        }
      })
      .catchError([this, alive, startedAt](std::exception_ptr e) {
        if (alive.expired()) return;
        if (status_ && status_->startedAt == startedAt) status_->running = false;
        core::logger::Logger::named(settings_.name).warning("run failed", e);
      })
      .whenComplete([this, alive] {
        if (!alive.expired() && started_) check();
      });
}

tk::Future<void> PeriodicTaskScheduler::trigger() {
  if (status_ && status_->running && clock_.now() - status_->startedAt <= settings_.timeout) {
    return tk::makeReadyFuture();
  }
  timer_.cancel();
  return run();
}

}  // namespace app::features::profile
