// A notifier provider: the state is owned by a `Notifier<S>` object whose methods change it.
// `build` makes the initial state and runs again when a watched provider changes or the provider
// is invalidated; the notifier object itself lives until the element is disposed.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "toolkit/state/container.h"

namespace tk::state {

template <class N>
class NotifierElement;

template <class S>
class Notifier {
 public:
  using State = S;
  virtual ~Notifier() = default;

  virtual S build() = 0;

  // The current state; throws std::logic_error inside the first build.
  const S& state() const {
    if (!element_ || !element_->peek()) throw std::logic_error("notifier state read before build");
    return *element_->peek();
  }
  // Replaces the state; listeners and watchers are told when it changed.
  void setState(S next) { element_->setState(std::move(next)); }

 protected:
  Ref& ref() { return element_->ref(); }

 private:
  template <class>
  friend class NotifierElement;
  ValueElement<S>* element_ = nullptr;
};

template <class N>
class NotifierElement final : public ValueElement<typename N::State> {
 public:
  using S = typename N::State;
  NotifierElement(Container& c, const ProviderBase& key, std::function<std::unique_ptr<N>()> f)
      : ValueElement<S>(c, key), factory_(std::move(f)) {}

  N& notifierObject() { return *notifier_; }

 protected:
  S create(Ref&) override {
    if (!notifier_) {
      notifier_ = factory_();
      static_cast<Notifier<S>&>(*notifier_).element_ = this;
    }
    return notifier_->build();
  }

 private:
  std::function<std::unique_ptr<N>()> factory_;
  std::unique_ptr<N> notifier_;
};

template <class N>
class NotifierProvider final : public ProviderBase {
 public:
  using State = typename N::State;
  using Element = NotifierElement<N>;
  using Factory = std::function<std::unique_ptr<N>()>;

  explicit NotifierProvider(ProviderOptions options = {}) requires(
      std::is_default_constructible_v<N> && !std::is_abstract_v<N>)
      : NotifierProvider([] { return std::make_unique<N>(); }, std::move(options)) {}
  explicit NotifierProvider(Factory factory, ProviderOptions options = {})
      : ProviderBase(std::move(options)), factory_(std::move(factory)) {}

  std::shared_ptr<ElementBase> createElement(Container& c, const ProviderBase& key) const override {
    return std::make_shared<Element>(c, key, factory_);
  }
  // Replaces the notifier, typically with a test fake deriving from N.
  Override overrideWith(Factory factory) const {
    return {this, std::make_shared<NotifierProvider>(std::move(factory), options())};
  }

 private:
  Factory factory_;
};

}  // namespace tk::state
