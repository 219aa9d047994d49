#include "tarnwick-core/config/defer_panic.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace tarnwick::config {
namespace {

struct Recorder {
  std::vector<Error> reports;
  std::vector<std::chrono::nanoseconds> pauses;
  PanicReport report() {
    return [this](const Error& e) { reports.push_back(e); };
  }
  PauseFunction pause() {
    return [this](std::chrono::nanoseconds d) { pauses.push_back(d); };
  }
};

TEST(DeferPanicToError, NormalEndDoesNothing) {
  Recorder r;
  int ran = 0;
  EXPECT_TRUE(DeferPanicToError(
      "stop", r.report(), [&] { ++ran; }, r.pause()));
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(r.reports.empty());
  EXPECT_TRUE(r.pauses.empty());
}

TEST(DeferPanicToError, FaultIsReportedWithNameAndPausesFiveSeconds) {
  struct Case {
    std::function<void()> op;
    const char* prefix;
  } cases[] = {
      {[] { throw std::runtime_error("boom"); }, "startmobile panic: boom\n"},
      {[] { throw std::string("text fault"); }, "startmobile panic: text fault\n"},
      {[] { throw 42; }, "startmobile panic: int\n"},
  };
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_FALSE(DeferPanicToError("startmobile", r.report(), c.op, r.pause()));
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0].message.rfind(c.prefix, 0), 0u) << r.reports[0].message;
    // The stack trace follows the first line.
    EXPECT_GT(r.reports[0].message.size(), std::string(c.prefix).size());
    EXPECT_EQ(r.pauses, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(5)});
  }
}

}  // namespace
}  // namespace tarnwick::config
