// Running blocking work off the main loop.
//
// `WorkerExecutor` runs jobs on a pool of worker threads; `SerialExecutor` has exactly one worker
// and a FIFO queue, so its jobs run one at a time in the order they were submitted, and a job that
// throws only fails its own future. Either way the job's outcome is posted back to the main loop,
// where the returned future completes, so the main loop stays responsive and all state changes
// stay on it. Destroying an executor waits for the running jobs and fails the queued ones with
// CancelledError.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "toolkit/async/future.h"

namespace tk {

class WorkerExecutor {
 public:
  explicit WorkerExecutor(std::size_t threads = 2);
  WorkerExecutor(const WorkerExecutor&) = delete;
  WorkerExecutor& operator=(const WorkerExecutor&) = delete;
  virtual ~WorkerExecutor();

  // Runs `job()` on a worker; the future completes on the main loop with its value or exception.
  template <class F>
  auto run(F job) -> Future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    Promise<R> p;
    enqueue(Job{[p, job = std::move(job)]() mutable {
                  try {
                    if constexpr (std::is_void_v<R>) {
                      job();
                      post([p] { p.setValue(); });
                    } else {
                      post([p, v = job()]() mutable { p.setValue(std::move(v)); });
                    }
                  } catch (...) {
                    post([p, e = std::current_exception()] { p.setError(e); });
                  }
                },
                [p] { post([p] { p.fail(CancelledError("executor shut down")); }); }});
    return p.future();
  }

  // Stops taking jobs and fails the queued ones with CancelledError; running jobs finish.
  // Jobs submitted afterwards fail the same way. The destructor calls it, then joins.
  void shutdown();

  // Jobs waiting for a worker.
  std::size_t queued() const;

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> drop;
  };
  void enqueue(Job job);
  void workerLoop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class SerialExecutor : public WorkerExecutor {
 public:
  SerialExecutor() : WorkerExecutor(1) {}
};

}  // namespace tk
