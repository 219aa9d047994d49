// A provider whose build answers a future; its state is loading, then the data or the error.
// `Container::future` / `Ref::future` answer the future of the current build.
#pragma once

#include <functional>

#include "toolkit/state/async_element.h"

namespace tk::state {

namespace detail {
template <class T>
class FutureElement final : public AsyncElement<T> {
 public:
  FutureElement(Container& c, const ProviderBase& key, std::function<Future<T>(Ref&)> builder)
      : AsyncElement<T>(c, key), builder_(std::move(builder)) {}

 protected:
  AsyncValue<T> create(Ref& ref) override {
    this->beginBuild();
    Future<T> f;
    try {
      f = builder_(ref);
    } catch (...) {
      f = makeErrorFuture<T>(std::current_exception());
    }
    this->track(f);
    return AsyncValue<T>::loading();
  }

 private:
  std::function<Future<T>(Ref&)> builder_;
};
}  // namespace detail

template <class T>
class FutureProvider final : public ProviderBase {
 public:
  using State = AsyncValue<T>;
  using Element = AsyncElement<T>;
  using Builder = std::function<Future<T>(Ref&)>;

  explicit FutureProvider(Builder builder, ProviderOptions options = {})
      : ProviderBase(std::move(options)), builder_(std::move(builder)) {}

  std::shared_ptr<ElementBase> createElement(Container& c, const ProviderBase& key) const override {
    return std::make_shared<detail::FutureElement<T>>(c, key, builder_);
  }
  Override overrideWith(Builder builder) const {
    return {this, std::make_shared<FutureProvider>(std::move(builder), options())};
  }
  Override overrideWithValue(T value) const {
    return overrideWith([value](Ref&) { return makeValueFuture(value); });
  }

 private:
  Builder builder_;
};

}  // namespace tk::state
