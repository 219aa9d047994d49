#include "app/utils/throttler.h"

#include <utility>

namespace app::utils {

void Throttler::call(const std::function<void()>& action) {
  if (lastRun_ && clock_.now() - *lastRun_ <= kInterval) return;
  action();
  lastRun_ = clock_.now();
}

void CallbackDebouncer::call(std::function<void()> action) {
  timer_.start(clock_, kDelay, std::move(action));
}

}  // namespace app::utils
