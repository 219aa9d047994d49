#include "toolkit/async/task_scope.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace tk {
namespace {

using namespace std::chrono_literals;

bool failedWithCancel(const Future<int>& f) {
  if (!f.hasError()) return false;
  try {
    std::rethrow_exception(f.error());
  } catch (const CancelledError&) {
    return true;
  } catch (...) {
  }
  return false;
}

// An owner whose coroutines write to its members after each wait; the test destroys it midway.
// Under the address sanitizer a resumption into a destroyed owner is a use-after-free.
class Counter {
 public:
  explicit Counter(Clock& clock) : clock_(clock) {}

  Future<int> countTo(int n, [[maybe_unused]] std::shared_ptr<int> local) {
    co_await scope_.bind();
    for (int i = 0; i < n; ++i) {
      co_await delay(10ms, clock_);
      steps_.push_back(i);
    }
    co_return static_cast<int>(steps_.size());
  }
  // Awaits another of its own bound coroutines.
  Future<int> twice(int n) {
    co_await scope_.bind();
    int a = co_await countTo(n, nullptr);
    int b = co_await countTo(n, nullptr);
    co_return a + b;
  }
  // Not bound: resumes whatever happens to the scope.
  Future<int> unbound(Future<int> f) { co_return co_await f; }

  std::function<void(int)> guarded() {
    return scope_.guard([this](int v) { steps_.push_back(v); });
  }
  const std::vector<int>& steps() const { return steps_; }
  TaskScope& scope() { return scope_; }

 private:
  Clock& clock_;
  std::vector<int> steps_;
  TaskScope scope_;
};

TEST(TaskScope, ABoundCoroutineRunsToTheEndWhileItsOwnerLives) {
  VirtualClock clock;
  Counter owner(clock);
  auto done = owner.twice(2);
  clock.advance(10ms);
  EXPECT_EQ(owner.steps(), (std::vector<int>{0}));
  clock.advance(100ms);
  ASSERT_TRUE(done.isReady());
  EXPECT_EQ(done.value(), 2 + 4);
}

TEST(TaskScope, TheOwnersGoingDropsItsSuspendedCoroutines) {
  VirtualClock clock;
  auto owner = std::make_unique<Counter>(clock);
  auto local = std::make_shared<int>(0);
  auto one = owner->countTo(3, local);
  auto nested = owner->twice(3);
  clock.advance(10ms);
  EXPECT_EQ(owner->steps().size(), 2u);
  EXPECT_EQ(local.use_count(), 2);  // the suspended frame holds its copy

  owner.reset();
  clock.advance(100ms);
  // Neither resumed into the freed owner; both frames are gone and their futures say why.
  EXPECT_TRUE(failedWithCancel(one));
  EXPECT_TRUE(failedWithCancel(nested));
  EXPECT_EQ(local.use_count(), 1);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(TaskScope, CloseEndsTheScopeBeforeTheOwnerGoes) {
  VirtualClock clock;
  Counter owner(clock);
  auto done = owner.countTo(3, nullptr);
  clock.advance(10ms);
  owner.scope().close();
  EXPECT_FALSE(owner.scope().isOpen());
  clock.advance(100ms);
  EXPECT_EQ(owner.steps(), (std::vector<int>{0}));
  EXPECT_TRUE(failedWithCancel(done));

  // A coroutine that binds to a closed scope stops at the binding.
  auto late = owner.countTo(3, nullptr);
  EXPECT_TRUE(failedWithCancel(late));
  clock.advance(100ms);
  EXPECT_EQ(owner.steps(), (std::vector<int>{0}));
}

TEST(TaskScope, AnUnboundCoroutineAndOtherScopesAreNotTouched) {
  VirtualClock clock;
  Counter kept(clock);
  Promise<int> source;
  std::unique_ptr<Counter> gone = std::make_unique<Counter>(clock);
  auto unbound = gone->unbound(source.future());
  auto other = kept.countTo(1, nullptr);
  gone.reset();
  source.setValue(5);
  clock.advance(10ms);
  ASSERT_TRUE(unbound.isReady());
  EXPECT_EQ(unbound.value(), 5);
  ASSERT_TRUE(other.isReady());
  EXPECT_EQ(other.value(), 1);
}

TEST(TaskScope, AGuardedCallbackRunsOnlyWhileTheScopeIsOpen) {
  VirtualClock clock;
  Counter owner(clock);
  Promise<int> p;
  p.future().then(owner.guarded());
  auto later = owner.guarded();
  p.setValue(7);
  drainMainLoop();
  EXPECT_EQ(owner.steps(), (std::vector<int>{7}));
  owner.scope().close();
  later(8);
  EXPECT_EQ(owner.steps(), (std::vector<int>{7}));
}

}  // namespace
}  // namespace tk
