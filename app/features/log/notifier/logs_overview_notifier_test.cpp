/*
 * Runs the notifier in a real state container with a fake repository and a virtual clock, so the
 * throttle, debounce and dispose delays are stepped by hand. A test pushes lists or failures into
 * the fake's stream, advances the clock past the window and compares the messages in the state.
 * Rig does the wiring and drains the main loop, so that the notifier has subscribed before the
 * first delivery.
 */
#include "app/features/log/notifier/logs_overview_notifier.h"

#include <gtest/gtest.h>

#include "app/core/testing/test_support.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace app::features::log {
namespace {

using namespace std::chrono_literals;
using Delivery = Either<std::vector<LogEntity>>;

// A test feeds `lines` directly to send a failure or end the stream, and sets clearFails to choose
// the outcome of a clear.
class FakeLogRepository final : public LogRepository {
 public:
  Task<tk::Unit> init() override {
    return [] { return tk::makeValueFuture(Either<tk::Unit>(tk::Unit{})); };
  }
  tk::Stream<Delivery> watchLogs() override { return lines.stream(); }
  Task<tk::Unit> clearLogs() override {
    // The count rises when the task is run, not when it is made, and a failing run counts too.
    return [this] {
      ++clears;
      if (clearFails) {
        return tk::makeValueFuture(Either<tk::Unit>(std::unexpected(
            std::make_shared<LogFailure>(std::make_exception_ptr(std::runtime_error("disk"))))));
      }
      // Nothing is sent on `lines` after a clear, so an empty list seen by a test comes from the
      // notifier itself.
      return tk::makeValueFuture(Either<tk::Unit>(tk::Unit{}));
    };
  }
  void deliver(std::vector<LogEntity> list) { lines.add(Delivery(std::move(list))); }

  tk::StreamController<Delivery> lines;
  int clears = 0;
  bool clearFails = false;
};

LogEntity entry(std::optional<LogLevel> level, std::string message) {
  return {level, std::nullopt, std::move(message)};
}

std::vector<std::string> messages(const std::vector<LogEntity>& list) {
  std::vector<std::string> out;
  for (auto& e : list) out.push_back(e.message);
  return out;
}

// Members are built in the order declared: `c` uses repo and clock, so both must stand before it.
// `watching` comes last and is therefore destroyed before the container.
struct Rig {
  std::shared_ptr<core::testing::RecordingPrinter> logs = core::testing::recordLogs();
  tk::VirtualClock clock;
  std::shared_ptr<FakeLogRepository> repo = std::make_shared<FakeLogRepository>();
  tk::state::Container c{
      {logRepositoryProvider.overrideWithValue(std::static_pointer_cast<LogRepository>(repo))},
      clock};
  tk::Subscription watching;

  Rig() {
    // As the page does: listening with an immediate first call builds the notifier, which then
    // starts listening to the repository (a plain listen would leave it unbuilt until a read).
    watching = c.listen(
        logsOverviewNotifierProvider, [](auto*, auto&) {}, true);
    // Lets listen() get past its await on the repository, so the stream has its listener.
    tk::drainMainLoop();
  }
  LogsOverviewNotifier& notifier() { return c.notifier(logsOverviewNotifierProvider); }
  const LogsOverviewState& state() { return c.read(logsOverviewNotifierProvider); }
  std::vector<std::string> shown() {
    auto* list = state().entries();
    // The marker keeps "no list at all" (loading, failure) apart from an empty list.
    return list ? messages(*list) : std::vector<std::string>{"<no data>"};
  }
  // Delivers and lets the throttle window close.
  void deliver(std::vector<LogEntity> list) {
    tk::drainMainLoop();
    repo->deliver(std::move(list));
    // Exactly the length of the throttle window; a shorter step would leave the delivery waiting.
    clock.advance(250ms);
  }
};

// Seven levels in rising order and one entry without a level. The page order is the reverse, from
// plain down to t.
const std::vector<LogEntity> kMixed = {entry(LogLevel::trace, "t"), entry(LogLevel::debug, "d"),
                                       entry(LogLevel::info, "i"),  entry(LogLevel::warn, "w"),
                                       entry(LogLevel::error, "e"), entry(LogLevel::fatal, "f"),
                                       entry(LogLevel::panic, "p"), entry(std::nullopt, "plain")};

TEST(LogsOverviewNotifierTest, StartsLoadingThenShowsNewestFirst) {
  Rig rig;
  EXPECT_TRUE(rig.state().logs.isLoading());
  EXPECT_FALSE(rig.state().paused);
  rig.deliver({entry(LogLevel::info, "old"), entry(LogLevel::info, "new")});
  EXPECT_EQ(rig.shown(), (std::vector<std::string>{"new", "old"}));
}

TEST(LogsOverviewNotifierTest, ThrottlesToTheNewestDeliveryOfEachWindow) {
  Rig rig;
  std::vector<std::vector<std::string>> states;
  // Collects each published list, so the test sees how many updates there were and not just the
  // last one.
  auto sub = rig.c.listen(logsOverviewNotifierProvider, [&](auto*, const LogsOverviewState& s) {
    if (auto* l = s.entries()) states.push_back(messages(*l));
  });
  rig.repo->deliver({entry(std::nullopt, "a")});
  rig.clock.advance(100ms);
  rig.repo->deliver({entry(std::nullopt, "b")});
  rig.repo->deliver({entry(std::nullopt, "c")});
  EXPECT_TRUE(states.empty());
  // 100 + 150 ms closes the window that a opened. One update with c proves that b and c neither
  // restarted the timer nor added updates.
  rig.clock.advance(150ms);
  EXPECT_EQ(states, (std::vector<std::vector<std::string>>{{"c"}}));
  // A delivery held when the stream ends is still shown.
  rig.repo->deliver({entry(std::nullopt, "last")});
  // The clock isn't advanced here: the end of the stream alone has to release the delivery.
  rig.repo->lines.close();
  tk::drainMainLoop();
  EXPECT_EQ(rig.shown(), (std::vector<std::string>{"last"}));
}

TEST(LogsOverviewNotifierTest, LevelAndTextFiltersCombine) {
  Rig rig;
  rig.deliver(kMixed);
  rig.notifier().filterLevel(LogLevel::warn);
  // Reversed, the list is plain, p, f, e, w, i, d, t. The level drops i, d and t, while plain
  // stays because it has no level.
  EXPECT_EQ(rig.shown(), (std::vector<std::string>{"plain", "p", "f", "e", "w"}));
  EXPECT_EQ(rig.state().levelFilter, LogLevel::warn);
  rig.notifier().filterLevel(std::nullopt);
  EXPECT_EQ(rig.shown().size(), kMixed.size());

  rig.deliver({entry(LogLevel::info, "Dial tcp"), entry(LogLevel::warn, "dial udp"),
               entry(LogLevel::info, "INFO dial")});
  // Typing within the debounce delay filters once, 200 ms after the last keystroke.
  rig.notifier().filterMessage("d");
  rig.clock.advance(100ms);
  rig.notifier().filterMessage("di");
  rig.clock.advance(100ms);
  rig.notifier().filterMessage("dial");
  // Keystrokes came at 0, 100 and 200 ms and each restarts the 200 ms delay, so the filter is due
  // at 400 ms. This step stops at 399.
  rig.clock.advance(199ms);
  EXPECT_EQ(rig.state().filter, "");
  rig.clock.advance(1ms);
  EXPECT_EQ(rig.state().filter, "dial");
  // Case-sensitive, on the message only.
  EXPECT_EQ(rig.shown(), (std::vector<std::string>{"INFO dial", "dial udp"}));
  rig.notifier().filterLevel(LogLevel::warn);
  // The text filter is still in force: INFO dial matches it but is below warn.
  EXPECT_EQ(rig.shown(), (std::vector<std::string>{"dial udp"}));
}

// With no list yet, neither filter is published, but the notifier remembers both. Of kMixed, error
// leaves plain, p, f and e, and only the last contains the letter e.
TEST(LogsOverviewNotifierTest, FiltersSetWhileLoadingApplyToTheNextDelivery) {
  Rig rig;
  rig.notifier().filterLevel(LogLevel::error);
  rig.notifier().filterMessage("e");
  rig.clock.advance(200ms);
  EXPECT_TRUE(rig.state().logs.isLoading());
  EXPECT_EQ(rig.state().filter, "");
  EXPECT_EQ(rig.state().levelFilter, std::nullopt);
  rig.deliver(kMixed);
  EXPECT_EQ(rig.shown(), (std::vector<std::string>{"e"}));
}

TEST(LogsOverviewNotifierTest, AFailureShowsAnErrorAndTheNextListRecovers) {
  Rig rig;
  rig.deliver({entry(std::nullopt, "a")});
  rig.repo->lines.add(Delivery(std::unexpected(
      std::make_shared<LogFailure>(std::make_exception_ptr(std::runtime_error("gone"))))));
  // A failure goes through the same throttle window as a list.
  rig.clock.advance(250ms);
  // The failure is a value of the state, not its error form, so hasValue is true while entries()
  // gives null.
  ASSERT_TRUE(rig.state().logs.hasValue());
  const auto& failed = *rig.state().logs.valueOrNull();
  ASSERT_FALSE(failed);
  ASSERT_NE(dynamic_cast<const LogFailure*>(failed.error().get()), nullptr);
  EXPECT_EQ(rig.state().entries(), nullptr);
  rig.deliver({entry(std::nullopt, "b")});
  EXPECT_EQ(rig.shown(), (std::vector<std::string>{"b"}));
}

TEST(LogsOverviewNotifierTest, PauseHoldsTheViewUntilResume) {
  Rig rig;
  rig.deliver({entry(std::nullopt, "a")});
  rig.notifier().pause();
  EXPECT_TRUE(rig.state().paused);
  rig.deliver({entry(std::nullopt, "a"), entry(std::nullopt, "b")});
  EXPECT_EQ(rig.shown(), (std::vector<std::string>{"a"}));
  // Leaving and coming back keeps the user's pause.
  rig.notifier().viewHidden();
  rig.notifier().viewShown();
  // Gives a delivery released by mistake the time to show up; without this step the next check
  // would pass either way.
  rig.clock.advance(250ms);
  EXPECT_EQ(rig.shown(), (std::vector<std::string>{"a"}));
  rig.notifier().resume();
  // The held delivery goes through the throttle again, so it needs one more window after the
  // resume.
  rig.clock.advance(250ms);
  EXPECT_EQ(rig.shown(), (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(rig.state().paused);
}

TEST(LogsOverviewNotifierTest, HiddenViewPausesAndShownViewResumes) {
  Rig rig;
  rig.notifier().viewHidden();
  rig.deliver({entry(std::nullopt, "while away")});
  EXPECT_TRUE(rig.state().logs.isLoading());
  // Hiding the page holds deliveries back without counting as the user's pause.
  EXPECT_FALSE(rig.state().paused);
  rig.notifier().viewShown();
  rig.clock.advance(250ms);
  EXPECT_EQ(rig.shown(), (std::vector<std::string>{"while away"}));
}

TEST(LogsOverviewNotifierTest, ClearEmptiesTheListAndAFailedClearKeepsIt) {
  Rig rig;
  rig.deliver({entry(std::nullopt, "a")});
  rig.repo->clearFails = true;
  rig.notifier().clear();
  // clear() is a coroutine; draining lets it run to its end before the checks.
  tk::drainMainLoop();
  EXPECT_EQ(rig.shown(), (std::vector<std::string>{"a"}));
  bool warned = false;
  for (auto& r : rig.logs->records)
    warned |= r.text().find("error clearing logs") != std::string::npos;
  EXPECT_TRUE(warned);
  rig.repo->clearFails = false;
  rig.notifier().clear();
  tk::drainMainLoop();
  // An empty list, not the "no data" marker: after a clear the state still holds a value.
  EXPECT_EQ(rig.shown(), std::vector<std::string>{});
  EXPECT_EQ(rig.repo->clears, 2);
}

TEST(LogsOverviewNotifierTest, DisposedTwentySecondsAfterTheLastListener) {
  Rig rig;
  rig.deliver({entry(std::nullopt, "a")});
  rig.watching.cancel();
  // 19 s is just short of the 20 s dispose delay and the next second completes it. The test asks
  // exists() because reading the state would build the provider.
  rig.clock.advance(19s);
  EXPECT_TRUE(rig.c.exists(logsOverviewNotifierProvider));
  rig.clock.advance(1s);
  EXPECT_FALSE(rig.c.exists(logsOverviewNotifierProvider));
  // The dispose also has to cancel the subscription to the repository's stream.
  EXPECT_FALSE(rig.repo->lines.hasListener());
}

}  // namespace
}  // namespace app::features::log
