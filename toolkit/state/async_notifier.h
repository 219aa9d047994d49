// An async notifier provider: like a notifier, but `build` answers a future and the state is an
// `AsyncValue` (loading until the build answers). Methods of the notifier may set the state at
// any time, for example loading while they work and then the data or the error.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>

#include "toolkit/state/async_element.h"

namespace tk::state {

template <class N>
class AsyncNotifierElement;

template <class S>
class AsyncNotifier {
 public:
  using State = AsyncValue<S>;
  using Value = S;
  virtual ~AsyncNotifier() = default;

  virtual Future<S> build() = 0;

  const AsyncValue<S>& state() const {
    if (!element_ || !element_->peek()) throw std::logic_error("notifier state read before build");
    return *element_->peek();
  }
  void setState(AsyncValue<S> next) { element_->setState(std::move(next)); }
  // The outcome of the current build.
  Future<S> future() { return element_->future(); }

 protected:
  Ref& ref() { return element_->ref(); }

 private:
  template <class>
  friend class AsyncNotifierElement;
  AsyncElement<S>* element_ = nullptr;
};

template <class N>
class AsyncNotifierElement final : public AsyncElement<typename N::Value> {
 public:
  using T = typename N::Value;
  AsyncNotifierElement(Container& c, const ProviderBase& key, std::function<std::unique_ptr<N>()> f)
      : AsyncElement<T>(c, key), factory_(std::move(f)) {}

  N& notifierObject() { return *notifier_; }

 protected:
  AsyncValue<T> create(Ref&) override {
    if (!notifier_) {
      notifier_ = factory_();
      static_cast<AsyncNotifier<T>&>(*notifier_).element_ = this;
    }
    this->beginBuild();
    Future<T> f;
    try {
      f = notifier_->build();
    } catch (...) {
      f = makeErrorFuture<T>(std::current_exception());
    }
    this->track(f);
    return AsyncValue<T>::loading();
  }

 private:
  std::function<std::unique_ptr<N>()> factory_;
  std::unique_ptr<N> notifier_;
};

template <class N>
class AsyncNotifierProvider final : public ProviderBase {
 public:
  using State = typename N::State;
  using Element = AsyncNotifierElement<N>;
  using Factory = std::function<std::unique_ptr<N>()>;

  explicit AsyncNotifierProvider(ProviderOptions options = {}) requires(
      std::is_default_constructible_v<N> && !std::is_abstract_v<N>)
      : AsyncNotifierProvider([] { return std::make_unique<N>(); }, std::move(options)) {}
  explicit AsyncNotifierProvider(Factory factory, ProviderOptions options = {})
      : ProviderBase(std::move(options)), factory_(std::move(factory)) {}

  std::shared_ptr<ElementBase> createElement(Container& c, const ProviderBase& key) const override {
    return std::make_shared<Element>(c, key, factory_);
  }
  Override overrideWith(Factory factory) const {
    return {this, std::make_shared<AsyncNotifierProvider>(std::move(factory), options())};
  }

 private:
  Factory factory_;
};

}  // namespace tk::state
