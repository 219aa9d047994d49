// A value or the failure that took its place, and futures of them.
//
// `Result<T, F>` is `std::expected<T, F>`: a failure a user can meet travels as a value `F` and
// is branched on (`if (!r) ... r.error()`); an exception stays what it was, a fault of the
// program or a cancellation, and fails the future as before. The helpers chain futures of
// results: the continuation sees only a value, a failure passes through it untouched, and a throw
// inside the continuation fails the resulting future (it is not turned into a failure). A time
// limit answers as a value too (`valueWithin`), so a caller branches on it instead of catching a
// TimeoutError.
#pragma once

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "toolkit/async/future.h"

namespace tk {

template <class T, class F>
using Result = std::expected<T, F>;

// Visits a failure that is a variant with one lambda per alternative:
// `std::visit(tk::Overloaded{[](const A&) {...}, [](const B&) {...}}, r.error())`.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

namespace detail {

template <class R>
struct IsResult : std::false_type {};
template <class T, class F>
struct IsResult<std::expected<T, F>> : std::true_type {};

// `fn(value)`, or `fn()` for a Result<void, F>.
template <class T, class F, class Fn>
decltype(auto) invokeWithValue(Fn& fn, const Result<T, F>& r) {
  if constexpr (std::is_void_v<T>) {
    return fn();
  } else {
    return fn(*r);
  }
}

template <class T, class F, class Fn>
using ValueResult = std::remove_cvref_t<decltype(invokeWithValue<T, F>(
    std::declval<Fn&>(), std::declval<const Result<T, F>&>()))>;

}  // namespace detail

// The value of `r` as `fn` maps it; a failure of `r` passes through. `fn` answers a plain value
// (a Result<void, F> when it answers nothing).
template <class T, class F, class Fn>
auto mapValue(const Future<Result<T, F>>& f, Fn fn) {
  using U = detail::ValueResult<T, F, Fn>;
  return f.then([fn = std::move(fn)](const Result<T, F>& r) mutable -> Result<U, F> {
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<U>) {
      detail::invokeWithValue<T, F>(fn, r);
      return {};
    } else {
      return detail::invokeWithValue<T, F>(fn, r);
    }
  });
}

// Runs `fn(value)` after a value and answers its result (a Result<U, F> or a future of one); a
// failure of `f` passes through without calling `fn`.
template <class T, class F, class Fn>
auto andThen(const Future<Result<T, F>>& f, Fn fn) {
  using R = detail::ValueResult<T, F, Fn>;
  using Next = typename detail::Unwrap<R>::type;
  static_assert(detail::IsResult<Next>::value, "andThen's continuation answers a Result");
  static_assert(std::is_same_v<typename Next::error_type, F>,
                "andThen's continuation fails with the same failure type");
  return f.then([fn = std::move(fn)](const Result<T, F>& r) mutable -> Future<Next> {
    if (!r) return makeValueFuture(Next(std::unexpected(r.error())));
    if constexpr (detail::IsFuture<R>::value) {
      return detail::invokeWithValue<T, F>(fn, r);
    } else {
      return makeValueFuture(detail::invokeWithValue<T, F>(fn, r));
    }
  });
}

namespace detail {

// `done(value)` once `f` has a value, or `late()` once `after` has passed on `clock` first; an
// error of `f` fails the answer. The operation is not cancelled: a late outcome is dropped.
template <class U, class T, class Done, class Late>
Future<U> withinLimit(const Future<T>& f, Duration after, Clock& clock, Done done, Late late) {
  Promise<U> p;
  Clock* c = &clock;
  Clock::TimerId timer = clock.schedule(after, [p, late] { p.setValue(late()); });
  // The future may complete after the clock is gone (and its timers with it).
  f.onComplete([p, c, timer, clockLifetime = clock.lifetime(), done](const Future<T>& ended) {
    if (!clockLifetime.expired()) c->cancel(timer);
    if (ended.hasError()) {
      p.setError(ended.error());
    } else {
      p.setValue(done(ended.value()));
    }
  });
  return p.future();
}

}  // namespace detail

// The value of `f`, or none when `after` passes on `clock` first. The operation goes on and its
// late answer is dropped; an error of `f` fails the answer.
template <class T>
Future<std::optional<T>> valueWithin(const Future<T>& f, Duration after, Clock& clock) {
  static_assert(!std::is_void_v<T>, "valueWithin answers a value");
  return detail::withinLimit<std::optional<T>>(
      f, after, clock, [](const T& v) { return std::optional<T>(v); },
      [] { return std::optional<T>(); });
}

// A future already complete with the failure `failure`.
template <class T, class F>
Future<Result<T, F>> makeFailureFuture(F failure) {
  return makeValueFuture(Result<T, F>(std::unexpected(std::move(failure))));
}

}  // namespace tk
