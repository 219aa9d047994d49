// A provider whose build answers a stream; it listens while it lives. Its state is loading until
// the first event, then the latest data or error (an error does not end the stream). `future()`
// answers the first event of the current build.
#pragma once

#include <functional>

#include "toolkit/async/stream.h"
#include "toolkit/state/async_element.h"

namespace tk::state {

namespace detail {
template <class T>
class StreamElement final : public AsyncElement<T> {
 public:
  StreamElement(Container& c, const ProviderBase& key, std::function<Stream<T>(Ref&)> builder)
      : AsyncElement<T>(c, key), builder_(std::move(builder)) {}

 protected:
  AsyncValue<T> create(Ref& ref) override {
    this->beginBuild();
    Stream<T> s;
    try {
      s = builder_(ref);
    } catch (...) {
      s = Stream<T>::error(std::current_exception());
    }
    std::weak_ptr<ElementBase> weak = this->weak_from_this();
    auto gen = this->generation();
    auto self = [weak]() -> StreamElement* {
      auto p = weak.lock();
      return p ? static_cast<StreamElement*>(p.get()) : nullptr;
    };
    // Owned by the build: cancelled when the state is rebuilt or disposed.
    this->addOwnedSubscription(s.listen(
        [self, gen](const T& v) {
          if (auto e = self()) e->event(gen, AsyncValue<T>::data(v));
        },
        [self, gen](std::exception_ptr err) {
          if (auto e = self()) e->event(gen, AsyncValue<T>::error(err));
        }));
    return AsyncValue<T>::loading();
  }

 private:
  void event(std::uint64_t gen, AsyncValue<T> v) {
    if (!this->alive() || gen != this->generation()) return;
    if (v.hasError()) {
      this->current_.setError(v.error());
    } else {
      this->current_.setValue(*v.valueOrNull());
    }
    this->setState(std::move(v));
  }

  std::function<Stream<T>(Ref&)> builder_;
};
}  // namespace detail

template <class T>
class StreamProvider final : public ProviderBase {
 public:
  using State = AsyncValue<T>;
  using Element = AsyncElement<T>;
  using Builder = std::function<Stream<T>(Ref&)>;

  explicit StreamProvider(Builder builder, ProviderOptions options = {})
      : ProviderBase(std::move(options)), builder_(std::move(builder)) {}

  std::shared_ptr<ElementBase> createElement(Container& c, const ProviderBase& key) const override {
    return std::make_shared<detail::StreamElement<T>>(c, key, builder_);
  }
  Override overrideWith(Builder builder) const {
    return {this, std::make_shared<StreamProvider>(std::move(builder), options())};
  }
  Override overrideWithValue(T value) const {
    return overrideWith([value](Ref&) { return Stream<T>::value(value); });
  }

 private:
  Builder builder_;
};

}  // namespace tk::state
