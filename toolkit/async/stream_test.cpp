#include "toolkit/async/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace tk {
namespace {

std::string failureText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  }
}

std::exception_ptr err(const char* what) {
  return std::make_exception_ptr(std::runtime_error(what));
}

// Records every event a listener receives as text.
struct Recorder {
  std::vector<std::string> events;
  Observer<int> observer() {
    return {[this](const int& v) { events.push_back(std::to_string(v)); },
            [this](std::exception_ptr e) { events.push_back("error:" + failureText(e)); },
            [this] { events.push_back("done"); }};
  }
};

using Events = std::vector<std::string>;

TEST(Stream, ErrorsDoNotEndTheStreamAndEventsArriveLater) {
  StreamController<int> c;
  Recorder r;
  auto sub = c.stream().listen(r.observer());
  c.add(1);
  c.addError(err("bad"));
  c.add(2);
  c.close();
  EXPECT_TRUE(r.events.empty());  // nothing is delivered inside add
  drainMainLoop();
  EXPECT_EQ(r.events, (Events{"1", "error:bad", "2", "done"}));
}

TEST(Stream, OperatorsTransformFilterAndDeduplicate) {
  StreamController<int> c;
  Recorder mapped, distinct;
  auto s1 = c.stream()
                .map([](const int& v) {
                  if (v == 3) throw std::runtime_error("three");
                  return v * 10;
                })
                .where([](const int& v) { return v != 20; })
                .listen(mapped.observer());
  auto s2 = c.stream().distinct().listen(distinct.observer());
  for (int v : {1, 1, 2, 3, 3, 1}) c.add(v);
  c.addError(err("e"));
  c.add(1);  // equal to the last value passed: an error in between changes nothing
  drainMainLoop();
  EXPECT_EQ(mapped.events,
            (Events{"10", "10", "error:three", "error:three", "10", "error:e", "10"}));
  EXPECT_EQ(distinct.events, (Events{"1", "2", "3", "1", "error:e"}));
}

TEST(Stream, CancelDropsQueuedEventsAndStopsColdSources) {
  int started = 0, stopped = 0;
  auto cold = Stream<int>::create([&](Emitter<int> e) {
    ++started;
    e.add(started);
    return std::function<void()>([&] { ++stopped; });
  });
  Recorder a, b;
  auto subA = cold.listen(a.observer());
  auto subB = cold.listen(b.observer());
  subA.cancel();
  drainMainLoop();
  EXPECT_EQ(started, 2);  // every listener of a cold stream runs its own source
  EXPECT_EQ(stopped, 1);
  EXPECT_TRUE(a.events.empty());
  EXPECT_EQ(b.events, Events{"2"});
  { auto moved = std::move(subB); }  // destroying the subscription cancels it
  EXPECT_EQ(stopped, 2);
}

TEST(Stream, ControllerReplaysTheLastEventToNewListeners) {
  int listens = 0, cancels = 0;
  StreamController<int> c(
      {.replayLast = true, .onListen = [&] { ++listens; }, .onCancel = [&] { ++cancels; }});
  Recorder early, late, afterError, afterClose;
  auto s1 = c.stream().listen(early.observer());
  c.add(1);
  c.add(2);
  auto s2 = c.stream().listen(late.observer());
  c.add(3);
  drainMainLoop();
  c.addError(err("x"));
  auto s3 = c.stream().listen(afterError.observer());
  c.close();
  auto s4 = c.stream().listen(afterClose.observer());
  drainMainLoop();
  EXPECT_EQ(early.events, (Events{"1", "2", "3", "error:x", "done"}));
  EXPECT_EQ(late.events, (Events{"2", "3", "error:x", "done"}));
  EXPECT_EQ(afterError.events, (Events{"error:x", "done"}));
  EXPECT_EQ(afterClose.events, (Events{"error:x", "done"}));
  EXPECT_EQ(listens, 1);
  EXPECT_EQ(cancels, 0);
  EXPECT_THROW(c.add(4), StateError);
}

TEST(Stream, ShareReplaySharesOneUpstreamAndEndsWithItsLastListener) {
  StreamController<int> source;
  int upstreamListens = 0, upstreamCancels = 0;
  StreamController<int> counted(
      {.onListen = [&] { ++upstreamListens; }, .onCancel = [&] { ++upstreamCancels; }});
  auto shared = counted.stream().shareReplay();
  Recorder first, second, third;
  auto s1 = shared.listen(first.observer());
  counted.add(1);
  drainMainLoop();
  auto s2 = shared.listen(second.observer());
  counted.add(2);  // already queued when the second listener's replay is due: replay goes first
  drainMainLoop();
  EXPECT_EQ(upstreamListens, 1);
  EXPECT_EQ(first.events, (Events{"1", "2"}));
  EXPECT_EQ(second.events, (Events{"1", "2"}));

  s1.cancel();
  counted.addError(err("late"));
  drainMainLoop();
  EXPECT_EQ(second.events, (Events{"1", "2", "error:late"}));
  s2.cancel();
  EXPECT_EQ(upstreamCancels, 1);

  // Over for good: the last event, then done, and no new upstream subscription.
  auto s3 = shared.listen(third.observer());
  counted.add(3);
  drainMainLoop();
  EXPECT_EQ(third.events, (Events{"error:late", "done"}));
  EXPECT_EQ(upstreamListens, 1);
}

TEST(Stream, ShareReplayPassesUpstreamDone) {
  auto shared = Stream<int>::value(5).shareReplay();
  Recorder a, b;
  auto s1 = shared.listen(a.observer());
  drainMainLoop();
  auto s2 = shared.listen(b.observer());
  drainMainLoop();
  EXPECT_EQ(a.events, (Events{"5", "done"}));
  EXPECT_EQ(b.events, (Events{"5", "done"}));
}

TEST(Stream, FirstAnswersTheFirstEvent) {
  auto v = Stream<int>::fromFuture(makeValueFuture(4)).first();
  auto e = Stream<int>::error(err("nope")).first();
  auto none = Stream<int>::empty().first();
  drainMainLoop();
  EXPECT_EQ(v.value(), 4);
  EXPECT_EQ(failureText(e.error()), "nope");
  EXPECT_THROW(none.value(), StateError);
}

TEST(Stream, PeriodicTicksOnTheClockUntilCancelled) {
  VirtualClock clock;
  std::vector<std::uint64_t> ticks;
  auto sub =
      periodic(Duration(100), clock).listen([&](const std::uint64_t& n) { ticks.push_back(n); });
  clock.advance(Duration(99));
  EXPECT_TRUE(ticks.empty());
  clock.advance(Duration(201));
  EXPECT_EQ(ticks, (std::vector<std::uint64_t>{1, 2, 3}));
  sub.cancel();
  clock.advance(Duration(1000));
  EXPECT_EQ(ticks.size(), 3u);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace tk
