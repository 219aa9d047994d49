#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"
#include "toolkit/state/async_notifier.h"
#include "toolkit/state/future_provider.h"
#include "toolkit/state/notifier.h"
#include "toolkit/state/provider.h"
#include "toolkit/state/stream_provider.h"

namespace tk::state {
namespace {

using namespace std::chrono_literals;

class Counter : public Notifier<int> {
 public:
  int build() override {
    ++builds;
    ref().onDispose([this] { ++disposals; });
    return 0;
  }
  void increment() { setState(state() + 1); }
  void set(int v) { setState(v); }
  void reset() { ref().invalidateSelf(); }
  int builds = 0;
  int disposals = 0;
};

// Providers are globals in real code; the tests keep theirs in a fixture so nothing is shared.
struct Graph {
  NotifierProvider<Counter> counter{{.name = "counter"}};
  int doubledBuilds = 0;
  Provider<int> doubled{[this](Ref& ref) {
                          ++doubledBuilds;
                          return ref.watch(counter) * 2;
                        },
                        {.name = "doubled"}};
  int peekBuilds = 0;
  Provider<int> peek{[this](Ref& ref) {
                       ++peekBuilds;
                       return ref.read(counter);
                     },
                     {.name = "peek"}};
};

TEST(State, WatchRebuildsDependentsAndReadDoesNot) {
  Graph g;
  Container c;
  std::vector<std::pair<int, int>> seen;  // (previous or -1, next)
  auto sub = c.listen(g.doubled, [&](const int* prev, const int& next) {
    seen.emplace_back(prev ? *prev : -1, next);
  });
  EXPECT_EQ(c.read(g.doubled), 0);
  EXPECT_EQ(c.read(g.peek), 0);
  c.notifier(g.counter).increment();
  c.notifier(g.counter).increment();
  c.notifier(g.counter).set(2);  // unchanged: nobody is told, nothing rebuilds
  EXPECT_EQ(c.read(g.doubled), 4);
  EXPECT_EQ(g.doubledBuilds, 3);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 2}, {2, 4}}));
  EXPECT_EQ(c.read(g.peek), 0);  // read made no dependency
  EXPECT_EQ(g.peekBuilds, 1);
}

TEST(State, InvalidateRebuildsAndRunsDisposersNewestFirst) {
  Graph g;
  std::vector<std::string> order;
  Provider<int> tracked{[&](Ref& ref) {
    ref.onDispose([&] { order.push_back("first"); });
    ref.onDispose([&] { order.push_back("second"); });
    return ref.watch(g.counter);
  }};
  Container c;  // after what its elements point to: it is destroyed first
  auto sub = c.listen(tracked, [](const int*, const int&) {});
  c.read(tracked);
  c.notifier(g.counter).increment();
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));

  auto& counter = c.notifier(g.counter);
  counter.increment();
  counter.reset();  // the notifier's own invalidation: build runs again, state back to 0
  EXPECT_EQ(c.read(g.counter), 0);
  EXPECT_EQ(counter.builds, 2);
  EXPECT_EQ(counter.disposals, 1);
  EXPECT_EQ(c.read(tracked), 0);
}

TEST(State, AutoDisposeWaitsForTheDisposeDelay) {
  VirtualClock clock;
  int builds = 0, disposed = 0;
  Provider<int> cached{[&](Ref& ref) {
                         ref.onDispose([&] { ++disposed; });
                         return ++builds;
                       },
                       {.name = "cached", .autoDispose = true, .disposeDelay = 500ms}};
  Container c({}, clock);
  {
    auto sub = c.listen(cached, [](const int*, const int&) {});
    EXPECT_EQ(c.read(cached), 1);
  }
  clock.advance(499ms);
  EXPECT_TRUE(c.exists(cached));
  auto again = c.listen(cached, [](const int*, const int&) {});  // back in time: stays alive
  clock.advance(10s);
  EXPECT_EQ(c.read(cached), 1);
  again.cancel();
  clock.advance(500ms);
  EXPECT_FALSE(c.exists(cached));
  EXPECT_EQ(disposed, 1);
  EXPECT_EQ(c.read(cached), 2);  // read afresh
}

TEST(State, AutoDisposeWithoutDelayFollowsTheLastWatcher) {
  int disposed = 0;
  Provider<int> leaf{[&](Ref& ref) {
                       ref.onDispose([&] { ++disposed; });
                       return 1;
                     },
                     {.autoDispose = true}};
  Provider<int> root{[&](Ref& ref) { return ref.watch(leaf) + 1; }, {.autoDispose = true}};
  Container c;
  auto sub = c.listen(root, [](const int*, const int&) {});
  EXPECT_EQ(c.read(root), 2);
  drainMainLoop();
  EXPECT_TRUE(c.exists(leaf));  // watched by root, which is listened to
  sub.cancel();
  EXPECT_TRUE(c.exists(leaf));  // not inside the cancelling call
  drainMainLoop();
  EXPECT_FALSE(c.exists(root));
  EXPECT_FALSE(c.exists(leaf));
  EXPECT_EQ(disposed, 1);
}

TEST(State, KeepAliveProvidersSurviveWithoutListeners) {
  int builds = 0;
  Provider<int> p{[&](Ref&) { return ++builds; }};
  Container c;
  {
    auto sub = c.listen(
        p, [](const int*, const int&) {}, true);
  }
  drainMainLoop();
  EXPECT_EQ(c.read(p), 1);
  EXPECT_EQ(builds, 1);
}

TEST(State, RefListenKeepAliveAndFutureDependencies) {
  Graph g;
  std::vector<int> heard;
  Provider<int> listener{[&](Ref& ref) {
                           ref.listen(g.counter,
                                      [&](const int*, const int& v) { heard.push_back(v); });
                           ref.keepAlive();
                           return 0;
                         },
                         {.autoDispose = true}};
  Promise<int> base;
  FutureProvider<int> remote{[&](Ref&) { return base.future(); }};
  FutureProvider<int> derived{
      [&](Ref& ref) { return ref.future(remote).then([](int v) { return v + 1; }); }};
  Container c;
  c.read(listener);
  drainMainLoop();
  EXPECT_TRUE(c.exists(listener));  // kept alive although nothing listens to it
  c.notifier(g.counter).increment();
  c.notifier(g.counter).increment();
  EXPECT_EQ(heard, (std::vector<int>{1, 2}));
  c.invalidate(listener);  // the listening build is gone, and so is its keep-alive
  drainMainLoop();
  EXPECT_FALSE(c.exists(listener));
  c.notifier(g.counter).increment();
  EXPECT_EQ(heard.size(), 2u);

  auto sub = c.listen(derived, [](const auto*, const auto&) {});
  EXPECT_TRUE(c.read(derived).isLoading());
  base.setValue(41);
  drainMainLoop();
  EXPECT_EQ(*c.read(derived).valueOrNull(), 42);
}

TEST(State, FutureProviderLoadsAndDropsResultsOfAnOlderBuild) {
  std::vector<Promise<std::string>> pending;
  FutureProvider<std::string> remote{[&](Ref&) {
    pending.emplace_back();
    return pending.back().future();
  }};
  std::vector<std::string> states;
  Container c;
  auto sub = c.listen(remote, [&](const auto*, const AsyncValue<std::string>& v) {
    states.push_back(v.when([] { return std::string("loading"); },
                            [](const std::string& s) { return s; },
                            [](std::exception_ptr) { return std::string("error"); }));
  });
  EXPECT_TRUE(c.read(remote).isLoading());
  c.invalidate(remote);  // a second build starts while the first is pending
  ASSERT_EQ(pending.size(), 2u);
  pending[0].setValue("stale");
  drainMainLoop();
  EXPECT_TRUE(c.read(remote).isLoading());
  pending[1].setValue("fresh");
  drainMainLoop();
  EXPECT_EQ(*c.read(remote).valueOrNull(), "fresh");
  EXPECT_EQ(c.future(remote).value(), "fresh");
  EXPECT_EQ(states, std::vector<std::string>{"fresh"});

  c.invalidate(remote);
  pending[2].fail(std::runtime_error("down"));
  drainMainLoop();
  EXPECT_TRUE(c.read(remote).hasError());
  EXPECT_THROW(c.future(remote).value(), std::runtime_error);
}

TEST(State, StreamProviderFollowsDataAndErrorsAndCancelsOnDispose) {
  bool cancelled = false;
  StreamController<int> tracked({.onCancel = [&] { cancelled = true; }});
  StreamProvider<int> live{[&](Ref&) { return tracked.stream(); }, {.autoDispose = true}};
  Container c;
  auto first = c.future(live);
  auto sub = c.listen(live, [](const auto*, const auto&) {});
  EXPECT_TRUE(c.read(live).isLoading());
  tracked.add(1);
  drainMainLoop();
  EXPECT_EQ(first.value(), 1);
  tracked.addError(std::make_exception_ptr(std::runtime_error("blip")));
  drainMainLoop();
  EXPECT_TRUE(c.read(live).hasError());
  tracked.add(2);  // the stream goes on after an error
  drainMainLoop();
  EXPECT_EQ(*c.read(live).valueOrNull(), 2);
  sub.cancel();
  drainMainLoop();
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(c.exists(live));
}

class Profile : public AsyncNotifier<std::string> {
 public:
  Future<std::string> build() override { return loader.future(); }
  void rename(const std::string& name) { setState(AsyncValue<std::string>::data(name)); }
  Promise<std::string> loader;
};

TEST(State, AsyncNotifierStartsLoadingAndSetsItsState) {
  AsyncNotifierProvider<Profile> profile;
  Container c;
  EXPECT_TRUE(c.read(profile).isLoading());
  c.notifier(profile).loader.setValue("home");
  drainMainLoop();
  EXPECT_EQ(*c.read(profile).valueOrNull(), "home");
  c.notifier(profile).rename("work");
  EXPECT_EQ(*c.read(profile).valueOrNull(), "work");
}

class Environment : public Notifier<std::string> {
 public:
  std::string build() override { return "prod"; }
};
class FakeEnvironment : public Environment {
 public:
  std::string build() override { return "test"; }
};

TEST(State, OverridesReplaceWhatProvidersBuild) {
  Provider<std::string> mustOverride{
      [](Ref&) -> std::string { throw std::logic_error("override mustOverride"); },
      {.name = "mustOverride"}};
  NotifierProvider<Environment> env;
  FutureProvider<int> number{[](Ref&) { return makeValueFuture(1); }};
  Provider<std::string> summary{
      [&](Ref& ref) { return ref.watch(mustOverride) + "/" + ref.watch(env); }};

  Container plain;
  EXPECT_THROW(plain.read(summary), std::logic_error);
  EXPECT_THROW(plain.read(summary), std::logic_error);  // the failure is kept, not retried

  Container overridden({mustOverride.overrideWithValue("x"),
                        env.overrideWith([] { return std::make_unique<FakeEnvironment>(); }),
                        number.overrideWithValue(7)});
  EXPECT_EQ(overridden.read(summary), "x/test");
  EXPECT_TRUE(overridden.read(number).isLoading());  // even a ready future answers later
  drainMainLoop();
  EXPECT_EQ(*overridden.read(number).valueOrNull(), 7);
}

TEST(State, CircularDependenciesAreReported) {
  Provider<int>* bPtr = nullptr;
  Provider<int> a{[&](Ref& ref) { return ref.watch(*bPtr); }, {.name = "a"}};
  Provider<int> b{[&](Ref& ref) { return ref.watch(a); }, {.name = "b"}};
  bPtr = &b;
  Container c;
  EXPECT_THROW(c.read(a), CircularDependencyError);
}

}  // namespace
}  // namespace tk::state
