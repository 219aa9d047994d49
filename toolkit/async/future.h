// A single-assignment asynchronous value on the GLib main loop.
//
// A `Promise<T>` is the writing end, a `Future<T>` the reading end; both are cheap shared handles.
// Continuations (`then`, `catchError`, `whenComplete`, `onComplete`, `co_await`) never run inside
// the call that completes the promise or registers the continuation: they are always posted to
// the main loop (see main_loop.h) and run there in the order they were registered. A future may
// have any number of continuations. Completing a promise twice is ignored (the second call answers
// false), which is what races such as time-outs rely on. Promises may be completed from any thread.
//
// A coroutine whose return type is `Future<T>` starts running at once and may `co_await` any
// future; it resumes on the main loop. An exception leaving the coroutine fails its future.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "toolkit/async/clock.h"
#include "toolkit/async/main_loop.h"

namespace tk {

// The value of a `Future<void>`.
struct Unit {
  bool operator==(const Unit&) const = default;
};

// The error of a future whose time limit passed. The source operation is not cancelled.
class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(Duration after)
      : std::runtime_error("timed out after " + std::to_string(after.count()) + " ms"),
        after_(after) {}
  Duration after() const { return after_; }

 private:
  Duration after_;
};

// The error of an operation that was cancelled before it finished.
class CancelledError : public std::runtime_error {
 public:
  CancelledError() : std::runtime_error("cancelled") {}
  explicit CancelledError(const std::string& what) : std::runtime_error(what) {}
};

template <class T>
class Future;
template <class T>
class Promise;

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

template <class T>
struct SharedState {
  std::mutex mutex;
  bool done = false;
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  std::vector<std::function<void()>> callbacks;

  bool complete(std::optional<Stored<T>> v, std::exception_ptr e) {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex);
      if (done) return false;
      done = true;
      value = std::move(v);
      error = std::move(e);
      ready.swap(callbacks);
    }
    for (auto& cb : ready) tk::post(std::move(cb));
    return true;
  }

  // `cb` runs on the main loop once the state is complete; the result is immutable by then.
  void subscribe(std::function<void()> cb) {
    {
      std::lock_guard lock(mutex);
      if (!done) {
        callbacks.push_back(std::move(cb));
        return;
      }
    }
    tk::post(std::move(cb));
  }
};

template <class X>
struct IsFuture : std::false_type {};
template <class U>
struct IsFuture<Future<U>> : std::true_type {
  using Inner = U;
};

// Calls a continuation with the value, or without arguments for a Future<void>.
template <class T, class F>
decltype(auto) invokeWith(F& f, const Stored<T>& v) {
  if constexpr (std::is_void_v<T>) {
    return f();
  } else {
    return f(v);
  }
}

template <class T, class F>
using ThenResult = decltype(invokeWith<T>(std::declval<F&>(), std::declval<const Stored<T>&>()));

template <class R>
struct Unwrap {
  using type = R;
};
template <class U>
struct Unwrap<Future<U>> {
  using type = U;
};

template <class T>
struct CoroPromise;

// What a coroutine returning a Future keeps of the task scope it is bound to (task_scope.h):
// the scope's lifetime, checked before each resumption.
struct ScopeSlot {
  std::weak_ptr<const void> scope;
  bool bound = false;
};

// Resumes `h`, or, when its scope has gone, destroys its frame without running any more of its
// body and fails its future with CancelledError.
template <class P>
void resumeInScope(std::coroutine_handle<P> h);

}  // namespace detail

template <class T>
class Promise {
 public:
  Promise() : s_(std::make_shared<detail::SharedState<T>>()) {}

  Future<T> future() const;

  bool setValue(detail::Stored<T> v) const { return s_->complete(std::move(v), nullptr); }
  bool setValue() const requires std::is_void_v<T> { return s_->complete(Unit{}, nullptr); }
  bool setError(std::exception_ptr e) const { return s_->complete(std::nullopt, std::move(e)); }
  template <class E>
  bool fail(E e) const {
    return setError(std::make_exception_ptr(std::move(e)));
  }
  bool isCompleted() const {
    std::lock_guard lock(s_->mutex);
    return s_->done;
  }

 private:
  std::shared_ptr<detail::SharedState<T>> s_;
};

template <class T>
class Future {
 public:
  using value_type = T;
  using promise_type = detail::CoroPromise<T>;

  Future() = default;  // not valid until assigned
  bool valid() const { return static_cast<bool>(s_); }

  bool isReady() const {
    std::lock_guard lock(s_->mutex);
    return s_->done;
  }
  bool hasError() const {
    std::lock_guard lock(s_->mutex);
    return s_->done && s_->error;
  }
  // The value of a completed future; rethrows its error. Throws std::logic_error while pending.
  const detail::Stored<T>& value() const {
    std::lock_guard lock(s_->mutex);
    if (!s_->done) throw std::logic_error("future is not complete");
    if (s_->error) std::rethrow_exception(s_->error);
    return *s_->value;
  }
  // The error of a completed future, or null.
  std::exception_ptr error() const {
    std::lock_guard lock(s_->mutex);
    return s_->error;
  }

  // Runs `f(value)` (or `f()` for Future<void>) after success; an error skips `f` and passes on.
  // `f` may answer a plain value, nothing, or a future (which is awaited). A throw fails the
  // result.
  template <class F>
  auto then(F f) const -> Future<typename detail::Unwrap<detail::ThenResult<T, F>>::type>;

  // Runs `f(error)` after a failure and answers its result instead; success passes through.
  // `f` answers a T (nothing for Future<void>) or a Future<T>; it may rethrow.
  template <class F>
  Future<T> catchError(F f) const;

  // Runs `f()` after either outcome and passes the original outcome on.
  template <class F>
  Future<T> whenComplete(F f) const;

  // Fails with TimeoutError when this future has not completed `after` from now. The source keeps
  // running and its late result is dropped.
  Future<T> timeout(Duration after, Clock& clock = Clock::system()) const;

  // Calls `fn(*this)` on the main loop once complete.
  void onComplete(std::function<void(const Future<T>&)> fn) const {
    Future self = *this;
    s_->subscribe([self, fn = std::move(fn)] { fn(self); });
  }

  // Awaiting always suspends and resumes from the main loop, even when already complete. A
  // coroutine bound to a task scope (task_scope.h) is not resumed once its scope has gone.
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) const {
    if constexpr (std::is_base_of_v<detail::ScopeSlot, P>) {
      if (h.promise().bound) {
        s_->subscribe([h] { detail::resumeInScope(h); });
        return;
      }
    }
    s_->subscribe([h] { h.resume(); });
  }
  T await_resume() const {
    if (s_->error) std::rethrow_exception(s_->error);
    if constexpr (!std::is_void_v<T>) return *s_->value;
  }

 private:
  friend class Promise<T>;
  template <class U>
  friend class Future;
  explicit Future(std::shared_ptr<detail::SharedState<T>> s) : s_(std::move(s)) {}

  // Completes `p` with this future's outcome once it is known.
  void forwardTo(const Promise<T>& p) const {
    auto s = s_;
    s_->subscribe([s, p] {
      if (s->error) {
        p.setError(s->error);
      } else {
        p.setValue(*s->value);
      }
    });
  }

  std::shared_ptr<detail::SharedState<T>> s_;
};

template <class T>
Future<T> Promise<T>::future() const {
  return Future<T>(s_);
}

template <class T>
template <class F>
auto Future<T>::then(F f) const -> Future<typename detail::Unwrap<detail::ThenResult<T, F>>::type> {
  using R = detail::ThenResult<T, F>;
  using U = typename detail::Unwrap<R>::type;
  Promise<U> p;
  auto s = s_;
  s_->subscribe([s, p, f = std::move(f)]() mutable {
    if (s->error) {
      p.setError(s->error);
      return;
    }
    try {
      if constexpr (detail::IsFuture<R>::value) {
        detail::invokeWith<T>(f, *s->value).forwardTo(p);
      } else if constexpr (std::is_void_v<R>) {
        detail::invokeWith<T>(f, *s->value);
        p.setValue(Unit{});
      } else {
        p.setValue(detail::invokeWith<T>(f, *s->value));
      }
    } catch (...) {
      p.setError(std::current_exception());
    }
  });
  return p.future();
}

template <class T>
template <class F>
Future<T> Future<T>::catchError(F f) const {
  using R = std::invoke_result_t<F&, std::exception_ptr>;
  Promise<T> p;
  auto s = s_;
  s_->subscribe([s, p, f = std::move(f)]() mutable {
    if (!s->error) {
      p.setValue(*s->value);
      return;
    }
    try {
      if constexpr (detail::IsFuture<R>::value) {
        f(s->error).forwardTo(p);
      } else if constexpr (std::is_void_v<R>) {
        f(s->error);
        p.setValue(Unit{});
      } else {
        p.setValue(f(s->error));
      }
    } catch (...) {
      p.setError(std::current_exception());
    }
  });
  return p.future();
}

template <class T>
template <class F>
Future<T> Future<T>::whenComplete(F f) const {
  Promise<T> p;
  auto s = s_;
  s_->subscribe([s, p, f = std::move(f)]() mutable {
    try {
      f();
    } catch (...) {
      p.setError(std::current_exception());
      return;
    }
    if (s->error) {
      p.setError(s->error);
    } else {
      p.setValue(*s->value);
    }
  });
  return p.future();
}

template <class T>
Future<T> Future<T>::timeout(Duration after, Clock& clock) const {
  Promise<T> p;
  Clock* c = &clock;
  Clock::TimerId timer = clock.schedule(after, [p, after] { p.fail(TimeoutError(after)); });
  auto s = s_;
  // The future may complete after the clock is gone (and its timers with it).
  s_->subscribe([s, p, c, timer, clockLifetime = clock.lifetime()] {
    if (!clockLifetime.expired()) c->cancel(timer);
    if (s->error) {
      p.setError(s->error);
    } else {
      p.setValue(*s->value);
    }
  });
  return p.future();
}

// A future that is already complete with `v`.
template <class T>
Future<T> makeValueFuture(T v) {
  Promise<T> p;
  p.setValue(std::move(v));
  return p.future();
}
inline Future<void> makeReadyFuture() {
  Promise<void> p;
  p.setValue();
  return p.future();
}
// A future that is already failed with `e`.
template <class T>
Future<T> makeErrorFuture(std::exception_ptr e) {
  Promise<T> p;
  p.setError(std::move(e));
  return p.future();
}

// Completes after `after` on `clock`.
inline Future<void> delay(Duration after, Clock& clock = Clock::system()) {
  Promise<void> p;
  clock.schedule(after, [p] { p.setValue(); });
  return p.future();
}

// Completes with every value, in the order of `futures`, once all have succeeded; fails with the
// first error in that order once every future is complete.
template <class T>
Future<std::vector<T>> whenAll(std::vector<Future<T>> futures) {
  Promise<std::vector<T>> p;
  if (futures.empty()) {
    p.setValue({});
    return p.future();
  }
  auto remaining = std::make_shared<std::size_t>(futures.size());
  for (auto& f : futures) {
    f.onComplete([futures, remaining, p](const Future<T>&) {
      if (--*remaining != 0) return;
      std::vector<T> values;
      for (auto& g : futures) {
        if (auto e = g.error()) {
          p.setError(e);
          return;
        }
        values.push_back(g.value());
      }
      p.setValue(std::move(values));
    });
  }
  return p.future();
}

namespace detail {

template <class T>
struct CoroPromiseBase : ScopeSlot {
  Promise<T> promise;
  Future<T> get_return_object() { return promise.future(); }
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void unhandled_exception() { promise.setError(std::current_exception()); }
};

template <class T>
struct CoroPromise : CoroPromiseBase<T> {
  template <class V>
  void return_value(V&& v) {
    this->promise.setValue(std::forward<V>(v));
  }
};

template <>
struct CoroPromise<void> : CoroPromiseBase<void> {
  void return_void() { this->promise.setValue(); }
};

template <class P>
void resumeInScope(std::coroutine_handle<P> h) {
  if (!h.promise().scope.expired()) {
    h.resume();
    return;
  }
  auto promise = h.promise().promise;
  h.destroy();
  promise.fail(CancelledError("its owner is gone"));
}

}  // namespace detail
}  // namespace tk
