#include "app/utils/throttler.h"

#include <utility>

namespace app::utils {

void Throttler::call(const std::function<void()>& action) {
  if (lastRun_ && clock_.now() - *lastRun_ <= kInterval) return;
  action();
  lastRun_ = clock_.now();
}

CallbackDebouncer::~CallbackDebouncer() {
  if (pending_) scheduler_.cancel(*pending_);
}

void CallbackDebouncer::call(std::function<void()> action) {
  if (pending_) scheduler_.cancel(*pending_);
  pending_ = scheduler_.start(kDelay, [this, action = std::move(action)] {
    pending_.reset();
    action();
  });
}

}  // namespace app::utils
