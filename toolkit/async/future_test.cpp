#include "toolkit/async/future.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace tk {
namespace {

using namespace std::chrono_literals;

std::string errorText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  }
}

TEST(Future, ContinuationsRunFromTheMainLoopInRegistrationOrder) {
  Promise<int> p;
  std::vector<std::string> log;
  p.future().then([&](int v) { log.push_back("a" + std::to_string(v)); });
  p.future().then([&](int v) { log.push_back("b" + std::to_string(v)); });
  p.setValue(7);
  log.push_back("after setValue");
  // Registering on a completed future does not run the continuation inside `then` either.
  p.future().then([&](int) { log.push_back("c"); });
  log.push_back("after late then");
  drainMainLoop();
  EXPECT_EQ(log, (std::vector<std::string>{"after setValue", "after late then", "a7", "b7", "c"}));
}

TEST(Future, SecondCompletionIsIgnored) {
  Promise<int> p;
  EXPECT_TRUE(p.setValue(1));
  EXPECT_FALSE(p.setValue(2));
  EXPECT_FALSE(p.fail(std::runtime_error("late")));
  EXPECT_EQ(p.future().value(), 1);
}

TEST(Future, ChainsValuesFuturesAndErrors) {
  Promise<int> p;
  Promise<std::string> inner;
  bool skipped = true;
  auto chained = p.future().then([&](int v) { return v * 2; }).then([&](int v) {
    return inner.future().then([v](const std::string& s) { return s + std::to_string(v); });
  });
  auto failed =
      p.future().then([](int) -> int { throw std::runtime_error("boom"); }).then([&](int v) {
        skipped = false;
        return v;
      });
  auto recovered = failed.catchError([](std::exception_ptr e) { return errorText(e).size(); });
  int completions = 0;
  auto tapped = failed.whenComplete([&] { ++completions; });

  p.setValue(21);
  drainMainLoop();
  EXPECT_FALSE(chained.isReady());  // waits for the inner future
  inner.setValue("n=");
  drainMainLoop();
  EXPECT_EQ(chained.value(), "n=42");
  EXPECT_TRUE(skipped);
  EXPECT_EQ(errorText(failed.error()), "boom");
  EXPECT_EQ(recovered.value(), 4u);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(errorText(tapped.error()), "boom");  // whenComplete passes the error on
}

TEST(Future, VoidFuturesChain) {
  Promise<void> p;
  int steps = 0;
  auto f = p.future().then([&] { ++steps; }).then([&] {
    ++steps;
    return 5;
  });
  p.setValue();
  drainMainLoop();
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(f.value(), 5);
}

TEST(Future, TimeoutFailsWithoutCancellingTheSource) {
  VirtualClock clock;
  Promise<int> source;
  int sourceSeen = 0;
  source.future().then([&](int v) { sourceSeen = v; });
  auto limited = source.future().timeout(1000ms, clock);

  clock.advance(999ms);
  EXPECT_FALSE(limited.isReady());
  clock.advance(1ms);
  ASSERT_TRUE(limited.hasError());
  EXPECT_THROW(limited.value(), TimeoutError);

  source.setValue(3);  // the source still completes and its own listeners see it
  drainMainLoop();
  EXPECT_EQ(sourceSeen, 3);
  EXPECT_THROW(limited.value(), TimeoutError);
}

TEST(Future, TimeoutPassesAnEarlyResultAndDropsItsTimer) {
  VirtualClock clock;
  Promise<int> source;
  auto limited = source.future().timeout(1000ms, clock);
  EXPECT_EQ(clock.pendingTimers(), 1u);
  source.setValue(9);
  drainMainLoop();
  EXPECT_EQ(limited.value(), 9);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// A time limit or timer whose clock went first (the client or test that owned the clock is gone):
// completing the future or dropping the timer afterwards must not touch the clock.
TEST(Future, TimeoutAndTimerOutliveTheirClock) {
  Promise<int> source;
  Future<int> limited;
  Timer timer;
  {
    auto clock = std::make_unique<VirtualClock>();
    limited = source.future().timeout(1000ms, *clock);
    timer.start(*clock, 500ms, [] {});
  }
  source.setValue(4);
  drainMainLoop();
  EXPECT_EQ(limited.value(), 4);
  timer.cancel();
}

TEST(Future, DelaysFollowTheVirtualClock) {
  VirtualClock clock;
  std::vector<int> order;
  delay(300ms, clock).then([&] { order.push_back(300); });
  delay(100ms, clock).then([&] {
    order.push_back(100);
    // A delay started by a continuation runs within the same advance when it falls due.
    delay(100ms, clock).then([&] { order.push_back(200); });
  });
  clock.advance(250ms);
  EXPECT_EQ(order, (std::vector<int>{100, 200}));
  clock.advance(50ms);
  EXPECT_EQ(order, (std::vector<int>{100, 200, 300}));
}

TEST(Future, WhenAllKeepsOrderAndReportsFirstError) {
  Promise<int> a, b, c;
  auto all = whenAll<int>({a.future(), b.future()});
  b.setValue(2);
  a.setValue(1);
  drainMainLoop();
  EXPECT_EQ(all.value(), (std::vector<int>{1, 2}));

  auto failing = whenAll<int>(
      {c.future(), makeErrorFuture<int>(std::make_exception_ptr(std::runtime_error("second")))});
  drainMainLoop();
  EXPECT_FALSE(failing.isReady());  // waits for every future
  c.setValue(0);
  drainMainLoop();
  EXPECT_EQ(errorText(failing.error()), "second");
}

Future<int> addLater(Future<int> a, Future<int> b, std::vector<std::string>& log) {
  log.push_back("start");
  int x = co_await a;
  log.push_back("got a");
  int y = co_await b;
  co_return x + y;
}

Future<void> failingCoroutine(Future<int> a) {
  int v = co_await a;
  if (v < 0) throw std::invalid_argument("negative");
}

TEST(Future, CoroutinesAwaitOnTheMainLoop) {
  std::vector<std::string> log;
  Promise<int> b;
  auto sum = addLater(makeValueFuture(2), b.future(), log);
  // The body runs up to its first co_await; even a ready future resumes from the main loop.
  EXPECT_EQ(log, std::vector<std::string>{"start"});
  drainMainLoop();
  EXPECT_EQ(log, (std::vector<std::string>{"start", "got a"}));
  b.setValue(40);
  drainMainLoop();
  EXPECT_EQ(sum.value(), 42);
}

TEST(Future, CoroutineExceptionsFailTheirFuture) {
  Promise<int> p;
  auto f = failingCoroutine(p.future());
  p.setValue(-1);
  drainMainLoop();
  EXPECT_THROW(f.value(), std::invalid_argument);

  auto g = failingCoroutine(makeErrorFuture<int>(std::make_exception_ptr(CancelledError())));
  drainMainLoop();
  EXPECT_THROW(g.value(), CancelledError);
}

TEST(VirtualClock, FiresTimersInDueOrderAndHonoursCancel) {
  VirtualClock clock;
  std::vector<int> fired;
  auto start = clock.now();
  clock.schedule(20ms, [&] { fired.push_back(2); });
  clock.schedule(10ms, [&] { fired.push_back(1); });
  auto dropped = clock.schedule(10ms, [&] { fired.push_back(99); });
  clock.schedule(10ms, [&] { fired.push_back(11); });  // same due time: scheduling order
  clock.cancel(dropped);
  Timer timer;
  timer.start(clock, 5ms, [&] { fired.push_back(0); });
  {
    Timer discarded;
    discarded.start(clock, 1ms, [&] { fired.push_back(-1); });
  }  // destroying the handle cancels
  clock.advance(30ms);
  EXPECT_EQ(fired, (std::vector<int>{0, 1, 11, 2}));
  EXPECT_FALSE(timer.active());
  EXPECT_EQ(clock.now() - start, 30ms);
}

TEST(MainLoopClock, FiresOnTheRealMainLoop) {
  bool fired = false;
  Clock::system().schedule(0ms, [&] { fired = true; });
  auto cancelled = Clock::system().schedule(0ms, [] { FAIL() << "cancelled timer fired"; });
  Clock::system().cancel(cancelled);
  EXPECT_FALSE(fired);
  EXPECT_TRUE(runUntil([&] { return fired; }));
  drainMainLoop();
}

}  // namespace
}  // namespace tk
