#include "tarnwick-core/config/defer_panic.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace tarnwick::config {
namespace {

struct Recorder {
  std::vector<hcommon::Error> reports;
  std::vector<std::chrono::nanoseconds> pauses;
  PanicReport report() {
    return [this](const hcommon::Error& e) { reports.push_back(e); };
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
      {[] { throw std::runtime_error("boom"); }, "startmobile panic: boom"},
      {[] { throw std::string("text fault"); }, "startmobile panic: text fault"},
      {[] { throw 42; }, "startmobile panic: int"},
  };
  for (const auto& c : cases) {
    Recorder r;
    std::vector<std::string> stacks;
    EXPECT_FALSE(DeferPanicToError("startmobile", r.report(), c.op, r.pause(),
                                   [&](const std::string& s) { stacks.push_back(s); }));
    ASSERT_EQ(r.reports.size(), 1u);
    // The caller's error says what failed; the stack trace with its addresses goes aside.
    EXPECT_EQ(r.reports[0].message, c.prefix);
    ASSERT_EQ(stacks.size(), 1u);
    EXPECT_EQ(stacks[0].rfind(std::string(c.prefix) + "\n", 0), 0u);
    EXPECT_GT(stacks[0].size(), std::string(c.prefix).size() + 1);
    EXPECT_EQ(r.pauses, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(5)});
  }
}

}  // namespace
}  // namespace tarnwick::config
