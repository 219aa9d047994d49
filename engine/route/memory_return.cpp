#include "engine/route/memory_return.h"

#include <malloc.h>

#include <utility>

namespace engine::route {

std::shared_ptr<MemoryReturn> MemoryReturn::create(Deps deps) {
  if (!deps.releaseHeap) deps.releaseHeap = [] { ::malloc_trim(0); };
  return std::shared_ptr<MemoryReturn>(new MemoryReturn(std::move(deps)));
}

MemoryReturn::MemoryReturn(Deps deps) : deps_(std::move(deps)) {}

void MemoryReturn::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (timer_) timer_->cancel();
  timer_.reset();
}

void MemoryReturn::connectionEnded(boost::asio::any_io_executor ex) {
  std::lock_guard lock(mu_);
  endedSince_ = true;
  if (!armed_ && !stopped_) arm(ex);
}

// With mu_ held.
void MemoryReturn::arm(boost::asio::any_io_executor ex) {
  armed_ = true;
  if (timer_) timer_->cancel();
  timer_ = deps_.clock->startTimer(ex, deps_.after, [weak = weak_from_this(), ex] {
    if (auto self = weak.lock()) self->round(ex);
  });
}

void MemoryReturn::round(boost::asio::any_io_executor ex) {
  bool ended;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    armed_ = false;
    ended = std::exchange(endedSince_, false);
  }
  const std::size_t dropped = deps_.pool ? deps_.pool->trim() : 0;
  if (ended || dropped > 0) deps_.releaseHeap();
  // Entries given back during this round were not idle for a whole one yet: look again later,
  // until the pool holds only what steady traffic keeps taking.
  const bool idleLeft = deps_.pool && deps_.pool->idle() + deps_.pool->idlePipes() > 0;
  std::lock_guard lock(mu_);
  if (!armed_ && !stopped_ && idleLeft && (ended || dropped > 0)) arm(ex);
}

}  // namespace engine::route
