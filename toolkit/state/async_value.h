// The state of something loaded asynchronously: loading, data, or error. Future and stream
// providers and async notifiers hold one. A value of this type is immutable.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

namespace tk::state {

template <class T>
class AsyncValue {
 public:
  static AsyncValue loading() { return AsyncValue(Loading{}); }
  static AsyncValue data(T v) { return AsyncValue(std::move(v)); }
  static AsyncValue error(std::exception_ptr e) { return AsyncValue(std::move(e)); }

  bool isLoading() const { return v_.index() == 0; }
  bool hasValue() const { return v_.index() == 1; }
  bool hasError() const { return v_.index() == 2; }

  // The data, or null when loading or failed.
  const T* valueOrNull() const { return std::get_if<1>(&v_); }
  // The data; rethrows the error; throws std::logic_error while loading.
  const T& requireValue() const {
    if (hasError()) std::rethrow_exception(std::get<2>(v_));
    if (isLoading()) throw std::logic_error("value is still loading");
    return std::get<1>(v_);
  }
  std::exception_ptr error() const { return hasError() ? std::get<2>(v_) : nullptr; }

  // Calls exactly one of the three functions and answers its result.
  template <class L, class D, class E>
  auto when(L&& onLoading, D&& onData, E&& onError) const {
    if (hasValue()) return onData(std::get<1>(v_));
    if (hasError()) return onError(std::get<2>(v_));
    return onLoading();
  }

  // Equal when both load, hold equal data, or hold the same error object.
  bool operator==(const AsyncValue& o) const requires std::equality_comparable<T> {
    return v_ == o.v_;
  }

 private:
  struct Loading {
    bool operator==(const Loading&) const = default;
  };
  template <class X>
  explicit AsyncValue(X x) : v_(std::move(x)) {}
  std::variant<Loading, T, std::exception_ptr> v_;
};

}  // namespace tk::state
