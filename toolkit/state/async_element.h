// Shared machinery of the providers whose state is an `AsyncValue`: a build starts work, the state
// is loading until it answers, and `future()` answers the outcome of the current build. Results
// of an older build (the provider was rebuilt meanwhile) are dropped.
#pragma once

#include "toolkit/async/future.h"
#include "toolkit/state/async_value.h"
#include "toolkit/state/container.h"

namespace tk::state {

template <class T>
class AsyncElement : public ValueElement<AsyncValue<T>> {
 public:
  using ValueElement<AsyncValue<T>>::ValueElement;

  // The first outcome of the current build.
  Future<T> future() {
    this->ensureBuilt();
    return current_.future();
  }

 protected:
  // Starts a new build generation; its outcome completes `future()`.
  void beginBuild() { current_ = Promise<T>(); }
  void resolve(std::uint64_t gen, const Future<T>& f) {
    if (!this->alive() || gen != this->generation()) return;
    if (auto e = f.error()) {
      current_.setError(e);
      this->setState(AsyncValue<T>::error(e));
    } else {
      current_.setValue(f.value());
      this->setState(AsyncValue<T>::data(f.value()));
    }
  }
  // Follows `f` for the current generation.
  void track(Future<T> f) {
    std::weak_ptr<ElementBase> weak = this->weak_from_this();
    auto gen = this->generation();
    f.onComplete([weak, gen](const Future<T>& done) {
      if (auto self = weak.lock()) static_cast<AsyncElement&>(*self).resolve(gen, done);
    });
  }

  Promise<T> current_;
};

}  // namespace tk::state
