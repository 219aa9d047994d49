#include "toolkit/async/executor.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "toolkit/async/main_loop.h"

namespace tk {
namespace {

TEST(SerialExecutor, RunsJobsInOrderAndAFailureDoesNotStopTheChain) {
  SerialExecutor serial;
  std::vector<int> ran;  // only touched by the single worker, read after all complete
  std::vector<Future<int>> results;
  for (int i = 0; i < 20; ++i) {
    results.push_back(serial.run([i, &ran] {
      ran.push_back(i);
      if (i == 5) throw std::runtime_error("job 5 failed");
      return i;
    }));
  }
  auto all = whenAll(std::vector<Future<int>>(results.begin() + 6, results.end()));
  ASSERT_TRUE(runUntil([&] { return all.isReady(); }));
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(ran, expected);
  EXPECT_THROW(results[5].value(), std::runtime_error);
  EXPECT_EQ(results[19].value(), 19);
}

TEST(WorkerExecutor, ResultsCompleteOnTheMainThreadWhileItStaysResponsive) {
  WorkerExecutor workers(2);
  const auto mainThread = std::this_thread::get_id();
  std::promise<void> release;
  auto released = release.get_future();
  std::thread::id jobThread, continuationThread;
  auto done = workers
                  .run([&] {
                    jobThread = std::this_thread::get_id();
                    released.wait();  // blocks until the main loop has run other work
                    return 1;
                  })
                  .then([&](int v) {
                    continuationThread = std::this_thread::get_id();
                    return v + 1;
                  });
  post([&] { release.set_value(); });
  ASSERT_TRUE(runUntil([&] { return done.isReady(); }));
  EXPECT_EQ(done.value(), 2);
  EXPECT_NE(jobThread, mainThread);
  EXPECT_EQ(continuationThread, mainThread);
}

TEST(WorkerExecutor, QueuedJobsFailWhenTheExecutorShutsDown) {
  Future<void> running, queued, late;
  std::promise<void> started, release;
  {
    SerialExecutor serial;
    running = serial.run([&] {
      started.set_value();
      release.get_future().wait();
    });
    started.get_future().wait();
    queued = serial.run([] {});
    serial.shutdown();
    late = serial.run([] {});
    release.set_value();
  }
  ASSERT_TRUE(runUntil([&] { return running.isReady() && queued.isReady() && late.isReady(); }));
  EXPECT_NO_THROW(running.value());
  EXPECT_THROW(queued.value(), CancelledError);
  EXPECT_THROW(late.value(), CancelledError);
}

}  // namespace
}  // namespace tk
