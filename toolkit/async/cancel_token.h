// A shared cancellation flag. Copies share one state; `cancel` is thread-safe and runs the
// registered callbacks once, on the cancelling thread. Operations check `isCancelled` or register
// a callback and then fail with CancelledError.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tk {

class CancelToken {
 public:
  CancelToken() : s_(std::make_shared<State>()) {}

  void cancel() const {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->cancelled.exchange(true)) return;
      callbacks.swap(s_->callbacks);
    }
    for (auto& cb : callbacks) cb();
  }
  bool isCancelled() const { return s_->cancelled.load(); }
  // Runs `fn` on cancellation, or at once when already cancelled.
  void onCancel(std::function<void()> fn) const {
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->cancelled.load()) {
        s_->callbacks.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

 private:
  struct State {
    std::mutex mutex;
    std::atomic<bool> cancelled{false};
    std::vector<std::function<void()>> callbacks;
  };
  std::shared_ptr<State> s_;
};

}  // namespace tk
