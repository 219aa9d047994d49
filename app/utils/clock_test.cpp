#include "app/utils/clock.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace app::utils {
namespace {

// Runs the default main context until nothing is ready, without waiting for time to pass.
void drainReady() {
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

TEST(GlibTimerScheduler, FiresOnTheMainLoopAndCancels) {
  GlibTimerScheduler scheduler;
  int fired = 0, cancelled = 0;
  scheduler.start(std::chrono::milliseconds(0), [&] { ++fired; });
  auto id = scheduler.start(std::chrono::milliseconds(0), [&] { ++cancelled; });
  scheduler.cancel(id);
  scheduler.cancel(id);  // a second cancel does nothing
  EXPECT_EQ(fired, 0);   // nothing runs before the loop does
  drainReady();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(cancelled, 0);
  drainReady();
  EXPECT_EQ(fired, 1);
}

TEST(GlibTimerScheduler, DestroyingItRemovesPendingTimers) {
  int fired = 0;
  {
    GlibTimerScheduler scheduler;
    scheduler.start(std::chrono::milliseconds(0), [&] { ++fired; });
  }
  drainReady();
  EXPECT_EQ(fired, 0);
}

}  // namespace
}  // namespace app::utils
