// The reactive state container: it owns one element (the live state) per provider that has been
// read, builds elements lazily, tracks which element watches which, rebuilds dependents when a
// watched value changes, and disposes auto-dispose elements nobody listens to (after their
// dispose delay, measured on the container's clock).
//
// Everything here runs on the main loop thread. Providers are long-lived objects (usually
// globals) and are identified by address; they must outlive every container that reads them.
// Listeners are told synchronously, in the call that changed the state, and only when the new
// state differs from the old one (by operator== where the type has one).
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/async/clock.h"
#include "toolkit/async/stream.h"

namespace tk::state {

class Container;
class ElementBase;
class Ref;

struct ProviderOptions {
  std::string name{};        // for error messages
  bool autoDispose = false;  // dispose when nothing listens or watches
  Duration disposeDelay{0};  // how long an unwatched auto-dispose element survives
};

class ProviderBase {
 public:
  explicit ProviderBase(ProviderOptions options) : options_(std::move(options)) {}
  virtual ~ProviderBase() = default;
  ProviderBase(const ProviderBase&) = delete;
  ProviderBase& operator=(const ProviderBase&) = delete;

  const ProviderOptions& options() const { return options_; }
  // Makes the live state for this provider (or, for an override, for the provider it replaces).
  virtual std::shared_ptr<ElementBase> createElement(Container& c,
                                                     const ProviderBase& key) const = 0;

 private:
  ProviderOptions options_;
};

// Replaces what a provider builds inside one container (tests, start-up values).
struct Override {
  const ProviderBase* target;
  std::shared_ptr<const ProviderBase> replacement;
};

class CircularDependencyError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The handle an element's build (and a notifier) uses to reach the container.
class Ref {
 public:
  explicit Ref(ElementBase& owner) : owner_(owner) {}

  // The provider's value, rebuilding this element whenever it changes.
  template <class P>
  decltype(auto) watch(const P& provider);
  // The provider's value once, without a dependency.
  template <class P>
  decltype(auto) read(const P& provider);
  // The notifier object of a notifier provider (no dependency).
  template <class P>
  auto& notifier(const P& provider);
  // Calls `fn(previous, next)` on every change until this element is rebuilt or disposed.
  template <class P, class F>
  void listen(const P& provider, F fn);
  // The outcome of the current build of an async provider, rebuilding this element on change.
  template <class P>
  auto future(const P& provider);
  void invalidate(const ProviderBase& provider);
  void invalidateSelf();
  // Runs `fn` when the current state is discarded (rebuild or dispose), newest first.
  void onDispose(std::function<void()> fn);
  // Keeps an auto-dispose element alive until it is invalidated.
  void keepAlive();

  Container& container();

 private:
  ElementBase& owner_;
};

class ElementBase : public std::enable_shared_from_this<ElementBase> {
 public:
  ElementBase(Container& container, const ProviderBase& key);
  virtual ~ElementBase();

  const ProviderBase& key() const { return key_; }
  Container& container() { return container_; }
  Ref& ref() { return ref_; }

  // Builds the state when it has not been built or was invalidated.
  void ensureBuilt();
  // Discards the state; rebuilds at once when someone listens, otherwise on the next read.
  void invalidate();
  // Discards the state for good (container removal or auto-dispose).
  void dispose();

  void addDependency(ElementBase& dependency);
  void addOnDispose(std::function<void()> fn) { disposers_.push_back(std::move(fn)); }
  void addOwnedSubscription(Subscription s) { ownedSubs_.push_back(std::move(s)); }
  void setKeepAlive() { keepAlive_ = true; }

  // Listeners counted for auto-dispose: external listeners and watching elements.
  bool isListened() const { return listenerCount_ > 0 || !dependents_.empty(); }
  void listenerAdded();
  void listenerRemoved();
  // Number of times the state was built (for diagnostics and tests).
  std::uint64_t generation() const { return generation_; }

 protected:
  // Builds a fresh state; `hadState` says whether an old one existed to compare with.
  virtual void performBuild(bool hadState) = 0;
  // Runs once the build is over (so listeners may read this element again): tells listeners
  // and dependents when the rebuilt state differs from the old one.
  virtual void afterBuild() = 0;
  // Dependents are invalidated; typed subclasses call this after telling their listeners.
  void invalidateDependents();
  void maybeScheduleDispose();
  bool alive() const { return !disposed_; }

 private:
  friend class Container;
  void discardState();

  Container& container_;
  const ProviderBase& key_;
  Ref ref_;
  bool built_ = false;
  bool building_ = false;
  bool disposed_ = false;
  bool keepAlive_ = false;
  std::uint64_t generation_ = 0;
  int listenerCount_ = 0;
  std::set<ElementBase*> dependencies_;
  std::set<ElementBase*> dependents_;
  std::vector<std::function<void()>> disposers_;
  std::vector<Subscription> ownedSubs_;
  Timer disposeTimer_;
  std::shared_ptr<bool> disposePending_;
};

// An element whose state is a value of type S.
template <class S>
class ValueElement : public ElementBase {
 public:
  using State = S;
  using ElementBase::ElementBase;

  // The current state; builds it first when needed; rethrows a build failure.
  const S& get() {
    ensureBuilt();
    if (error_) std::rethrow_exception(error_);
    return *state_;
  }
  // Replaces the state and tells listeners and dependents when it changed.
  void setState(S next) {
    std::optional<S> prev = std::move(state_);
    state_ = std::move(next);
    error_ = nullptr;
    if (prev && !changed(*prev, *state_)) return;
    notify(prev ? &*prev : nullptr);
  }
  const std::optional<S>& peek() const { return state_; }

  std::uint64_t addListener(std::function<void(const S*, const S&)> fn) {
    auto id = ++nextListener_;
    listeners_.emplace(id, std::move(fn));
    listenerAdded();
    return id;
  }
  void removeListener(std::uint64_t id) {
    if (listeners_.erase(id)) listenerRemoved();
  }

 protected:
  // Answers the initial state of a new build; may throw (the failure is kept and rethrown).
  virtual S create(Ref& ref) = 0;

  void performBuild(bool hadState) override {
    prevOfBuild_ = hadState ? std::move(state_) : std::nullopt;
    state_.reset();
    error_ = nullptr;
    try {
      state_ = create(ref());
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  void afterBuild() override {
    std::optional<S> prev = std::exchange(prevOfBuild_, std::nullopt);
    if (!prev) return;
    if (error_ || changed(*prev, *state_)) notify(&*prev);
  }

 private:
  static bool changed(const S& a, const S& b) {
    if constexpr (std::equality_comparable<S>) {
      return !(a == b);
    } else {
      return true;
    }
  }
  void notify(const S* prev) {
    if (state_) {
      auto copy = listeners_;
      for (auto& [id, fn] : copy) {
        if (listeners_.count(id)) fn(prev, *state_);
      }
    }
    invalidateDependents();
  }

  std::optional<S> state_;
  std::optional<S> prevOfBuild_;
  std::exception_ptr error_;
  std::uint64_t nextListener_ = 0;
  std::map<std::uint64_t, std::function<void(const S*, const S&)>> listeners_;
};

class Container {
 public:
  explicit Container(std::vector<Override> overrides = {}, Clock& clock = Clock::system());
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  template <class P>
  const typename P::State& read(const P& provider) {
    return element(provider)->get();
  }
  // The notifier object of a notifier provider.
  template <class P>
  auto& notifier(const P& provider) {
    auto e = element(provider);
    e->ensureBuilt();
    return e->notifierObject();
  }
  // Calls `fn(previous, next)` on every change while the subscription lives; with
  // `fireImmediately`, once at once with no previous value. Listening keeps the element alive.
  template <class P>
  Subscription listen(const P& provider,
                      std::function<void(const typename P::State*, const typename P::State&)> fn,
                      bool fireImmediately = false) {
    auto e = element(provider);
    auto id = e->addListener(fn);
    if (fireImmediately) fn(nullptr, e->get());
    std::weak_ptr<typename P::Element> weak = e;
    return Subscription([weak, id] {
      if (auto el = weak.lock()) el->removeListener(id);
    });
  }
  // The outcome of the current build of a future or stream provider or an async notifier.
  template <class P>
  auto future(const P& provider) {
    return element(provider)->future();
  }
  void invalidate(const ProviderBase& provider);
  // Whether the provider currently has live state in this container.
  bool exists(const ProviderBase& provider) const { return elements_.count(&provider) != 0; }

  Clock& clock() { return clock_; }

  // The element of `provider`, created (not yet built) when missing.
  template <class P>
  std::shared_ptr<typename P::Element> element(const P& provider) {
    return std::static_pointer_cast<typename P::Element>(elementBase(provider));
  }
  std::shared_ptr<ElementBase> elementBase(const ProviderBase& provider);

 private:
  friend class ElementBase;
  void remove(ElementBase& element);

  Clock& clock_;
  std::map<const ProviderBase*, std::shared_ptr<const ProviderBase>> overrides_;
  std::map<const ProviderBase*, std::shared_ptr<ElementBase>> elements_;
  std::vector<const ProviderBase*> creationOrder_;
};

template <class P>
decltype(auto) Ref::watch(const P& provider) {
  auto e = container().element(provider);
  owner_.addDependency(*e);
  return e->get();
}

template <class P>
auto Ref::future(const P& provider) {
  auto e = container().element(provider);
  owner_.addDependency(*e);
  return e->future();
}

template <class P>
decltype(auto) Ref::read(const P& provider) {
  return container().read(provider);
}

template <class P>
auto& Ref::notifier(const P& provider) {
  return container().notifier(provider);
}

template <class P, class F>
void Ref::listen(const P& provider, F fn) {
  owner_.addOwnedSubscription(container().listen(
      provider, std::function<void(const typename P::State*, const typename P::State&)>(fn)));
}

}  // namespace tk::state
