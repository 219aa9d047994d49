#include "toolkit/state/container.h"

#include <algorithm>

#include "toolkit/async/main_loop.h"

namespace tk::state {

// ---- Ref ----

void Ref::invalidate(const ProviderBase& provider) { container().invalidate(provider); }
void Ref::invalidateSelf() { owner_.invalidate(); }
void Ref::onDispose(std::function<void()> fn) { owner_.addOnDispose(std::move(fn)); }
void Ref::keepAlive() { owner_.setKeepAlive(); }
Container& Ref::container() { return owner_.container(); }

// ---- ElementBase ----

ElementBase::ElementBase(Container& container, const ProviderBase& key)
    : container_(container), key_(key), ref_(*this) {}

ElementBase::~ElementBase() = default;

void ElementBase::ensureBuilt() {
  if (disposed_) throw std::logic_error("provider '" + key_.options().name + "' was disposed");
  if (building_) {
    throw CircularDependencyError("provider '" + key_.options().name + "' depends on itself");
  }
  if (built_) return;
  const bool hadState = generation_ > 0;
  building_ = true;
  ++generation_;
  // Keep this element alive even if a listener callback removes it from the container.
  auto self = shared_from_this();
  try {
    performBuild(hadState);
  } catch (...) {
    building_ = false;
    throw;
  }
  building_ = false;
  built_ = true;
  afterBuild();
  maybeScheduleDispose();
}

void ElementBase::discardState() {
  // Disposers run newest first, like destructors.
  auto disposers = std::exchange(disposers_, {});
  for (auto it = disposers.rbegin(); it != disposers.rend(); ++it) (*it)();
  ownedSubs_.clear();
  auto deps = std::exchange(dependencies_, {});
  for (ElementBase* d : deps) {
    d->dependents_.erase(this);
    d->maybeScheduleDispose();
  }
  keepAlive_ = false;
}

void ElementBase::invalidate() {
  if (disposed_ || !built_) return;
  built_ = false;
  discardState();
  if (building_) return;
  if (isListened()) {
    ensureBuilt();
  } else {
    maybeScheduleDispose();  // a keep-alive of the old build no longer holds it
  }
}

void ElementBase::dispose() {
  if (disposed_) return;
  disposed_ = true;
  disposeTimer_.cancel();
  disposePending_.reset();
  discardState();
  for (ElementBase* d : std::exchange(dependents_, {})) d->dependencies_.erase(this);
}

void ElementBase::addDependency(ElementBase& dependency) {
  if (&dependency == this) throw CircularDependencyError("provider watches itself");
  if (dependencies_.insert(&dependency).second) {
    dependency.dependents_.insert(this);
    dependency.disposeTimer_.cancel();
    dependency.disposePending_.reset();
  }
}

void ElementBase::listenerAdded() {
  ++listenerCount_;
  disposeTimer_.cancel();
  disposePending_.reset();
}

void ElementBase::listenerRemoved() {
  --listenerCount_;
  maybeScheduleDispose();
}

void ElementBase::invalidateDependents() {
  // Copy: rebuilding a dependent changes the dependency sets.
  std::vector<std::weak_ptr<ElementBase>> targets;
  for (ElementBase* d : dependents_) targets.push_back(d->weak_from_this());
  for (auto& w : targets) {
    if (auto d = w.lock()) d->invalidate();
  }
}

void ElementBase::maybeScheduleDispose() {
  if (disposed_ || !key_.options().autoDispose || keepAlive_ || isListened() || building_) return;
  if (disposeTimer_.active() || disposePending_) return;
  std::weak_ptr<ElementBase> weak = weak_from_this();
  auto check = [weak] {
    auto self = weak.lock();
    if (!self || self->disposed_ || self->isListened() || self->keepAlive_) return;
    self->container_.remove(*self);
  };
  const Duration delay = key_.options().disposeDelay;
  if (delay.count() > 0) {
    disposeTimer_.start(container_.clock(), delay, check);
  } else {
    // Not inside the call that dropped the last listener: a listener may come straight back.
    auto token = std::make_shared<bool>(true);
    disposePending_ = token;
    std::weak_ptr<bool> weakToken = token;
    post([check, weakToken] {
      if (weakToken.lock()) check();
    });
  }
}

// ---- Container ----

Container::Container(std::vector<Override> overrides, Clock& clock) : clock_(clock) {
  for (auto& o : overrides) overrides_[o.target] = std::move(o.replacement);
}

Container::~Container() {
  // Newest first, so an element is disposed before the ones it was built from.
  for (auto it = creationOrder_.rbegin(); it != creationOrder_.rend(); ++it) {
    auto found = elements_.find(*it);
    if (found != elements_.end()) found->second->dispose();
  }
  elements_.clear();
}

std::shared_ptr<ElementBase> Container::elementBase(const ProviderBase& provider) {
  auto it = elements_.find(&provider);
  if (it != elements_.end()) return it->second;
  auto o = overrides_.find(&provider);
  const ProviderBase& impl = o != overrides_.end() ? *o->second : provider;
  auto element = impl.createElement(*this, provider);
  elements_.emplace(&provider, element);
  creationOrder_.push_back(&provider);
  return element;
}

void Container::invalidate(const ProviderBase& provider) {
  auto it = elements_.find(&provider);
  if (it == elements_.end()) return;
  auto keep = it->second;
  keep->invalidate();
}

void Container::remove(ElementBase& element) {
  auto it = elements_.find(&element.key());
  if (it == elements_.end() || it->second.get() != &element) return;
  auto keep = it->second;
  elements_.erase(it);
  std::erase(creationOrder_, &element.key());
  keep->dispose();
}

}  // namespace tk::state
