// The lifetime of an owner's asynchronous work.
//
// An object that starts coroutines or registers continuations that use it (a notifier, a
// repository, a page) owns a `TaskScope`, declared as its last member so it goes first. When the
// scope goes (or `close` is called), nothing bound to it runs again:
//   - a coroutine returning `Future<T>` that has run `co_await scope_.bind();` is not resumed
//     after its next `co_await` of a future: its frame is destroyed (its locals' destructors run)
//     and its own future fails with CancelledError, so whoever awaits it learns it will not finish;
//   - a callback wrapped with `scope_.guard(fn)` does nothing when called.
// Only awaits of `tk::Future` are checked (every awaitable of the toolkit is one). Main loop
// thread only: the scope is closed, and bound work resumes, on the main loop.
#pragma once

#include <coroutine>
#include <memory>
#include <type_traits>
#include <utility>

#include "toolkit/async/future.h"

namespace tk {

class TaskScope {
 public:
  // What `co_await scope.bind()` awaits: it binds the running coroutine and goes on at once (or,
  // when the scope has already gone, ends the coroutine there).
  class Binding {
   public:
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) const {
      static_assert(std::is_base_of_v<detail::ScopeSlot, P>,
                    "only a coroutine returning tk::Future binds to a task scope");
      h.promise().scope = scope_;
      h.promise().bound = true;
      if (!scope_.expired()) return false;
      detail::resumeInScope(h);
      return true;
    }
    void await_resume() const noexcept {}

   private:
    friend class TaskScope;
    explicit Binding(std::weak_ptr<const void> scope) : scope_(std::move(scope)) {}
    std::weak_ptr<const void> scope_;
  };

  TaskScope() = default;
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Ends the scope before the owner's destructor does its own steps; later calls do nothing.
  void close() { alive_.reset(); }
  bool isOpen() const { return alive_ != nullptr; }
  // Starts a new lifetime for an owner that is set up again after it was closed (a notifier that
  // is built anew); what was bound before stays ended.
  void renew() { alive_ = std::make_shared<const int>(0); }

  Binding bind() const { return Binding(alive_); }

  // `fn` wrapped to run only while this scope is open; `fn` answers nothing.
  template <class F>
  auto guard(F fn) const {
    return [scope = std::weak_ptr<const void>(alive_), fn = std::move(fn)](auto&&... args) mutable {
      if (scope.expired()) return;
      static_assert(std::is_void_v<decltype(fn(std::forward<decltype(args)>(args)...))>,
                    "a guarded callback answers nothing");
      fn(std::forward<decltype(args)>(args)...);
    };
  }

  // Expires when the scope goes, for work that must check it itself.
  std::weak_ptr<const void> lifetime() const { return alive_; }

 private:
  std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
};

}  // namespace tk
