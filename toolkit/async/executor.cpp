#include "toolkit/async/executor.h"

namespace tk {

WorkerExecutor::WorkerExecutor(std::size_t threads) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { workerLoop(); });
}

WorkerExecutor::~WorkerExecutor() {
  shutdown();
  for (auto& t : threads_) t.join();
}

void WorkerExecutor::shutdown() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  for (auto& job : dropped) job.drop();
}

std::size_t WorkerExecutor::queued() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void WorkerExecutor::enqueue(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  job.drop();
}

void WorkerExecutor::workerLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping with nothing left
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job.run();
  }
}

}  // namespace tk
