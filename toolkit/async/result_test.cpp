#include "toolkit/async/result.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace tk {
namespace {

using R = Result<int, std::string>;

// "value:<v>", "failure:<f>" or "error:<what>" for a completed future of a result.
template <class T>
std::string outcome(const Future<Result<T, std::string>>& f) {
  if (!runUntil([&] { return f.isReady(); })) return "pending";
  if (auto e = f.error()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return std::string("error:") + x.what();
    }
  }
  const auto& r = f.value();
  if (!r) return "failure:" + r.error();
  if constexpr (std::is_void_v<T>) {
    return "value";
  } else {
    return "value:" + std::to_string(*r);
  }
}

Future<R> source(const std::string& kind) {
  if (kind == "value") return makeValueFuture(R(2));
  if (kind == "failure") return makeFailureFuture<int, std::string>("refused");
  return makeErrorFuture<R>(std::make_exception_ptr(std::runtime_error("broken")));
}

TEST(ResultFuture, HelpersPassFailuresAndErrorsAndRunContinuationsOnValuesOnly) {
  struct Case {
    const char* helper;  // "map", "mapVoid", "then", "thenFails", "thenPlain"
    const char* source;  // "value", "failure", "error"
    bool continuationThrows;
    const char* expected;
    int calls;
  } cases[] = {
      {"map", "value", false, "value:4", 1},
      {"map", "failure", false, "failure:refused", 0},
      {"map", "error", false, "error:broken", 0},
      {"map", "value", true, "error:boom", 1},
      {"mapVoid", "value", false, "value", 1},
      {"mapVoid", "failure", false, "failure:refused", 0},
      {"then", "value", false, "value:5", 1},
      {"then", "failure", false, "failure:refused", 0},
      {"then", "error", false, "error:broken", 0},
      {"then", "value", true, "error:boom", 1},
      {"thenFails", "value", false, "failure:2 is odd enough", 1},
      {"thenPlain", "value", false, "value:6", 1},
      {"thenPlain", "failure", false, "failure:refused", 0},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto maybeThrow = [&] {
      ++calls;
      if (c.continuationThrows) throw std::runtime_error("boom");
    };
    std::string got;
    const std::string helper = c.helper;
    if (helper == "map") {
      got = outcome(mapValue(source(c.source), [&](int v) {
        maybeThrow();
        return v * 2;
      }));
    } else if (helper == "mapVoid") {
      got = outcome(mapValue(source(c.source), [&](int) { maybeThrow(); }));
    } else if (helper == "then") {
      got = outcome(andThen(source(c.source), [&](int v) {
        maybeThrow();
        return makeValueFuture(R(v + 3));
      }));
    } else if (helper == "thenFails") {
      got = outcome(andThen(source(c.source), [&](int v) {
        maybeThrow();
        return makeFailureFuture<int, std::string>(std::to_string(v) + " is odd enough");
      }));
    } else {
      got = outcome(andThen(source(c.source), [&](int v) {
        maybeThrow();
        return R(v * 3);
      }));
    }
    EXPECT_EQ(got, c.expected) << c.helper << " on " << c.source;
    EXPECT_EQ(calls, c.calls) << c.helper << " on " << c.source;
  }
}

TEST(ResultFuture, ATimeLimitAnswersAsAValueAndALateOutcomeIsDropped) {
  using namespace std::chrono_literals;
  struct Case {
    const char* source;  // "value", "failure", "error", "hangs"
    Duration completesAfter;
    const char* expected;  // what valueWithin answers at a limit of 100 ms
  } cases[] = {
      {"value", 0ms, "2"},
      {"value", 99ms, "2"},
      {"value", 150ms, "none"},
      {"failure", 50ms, "failure:refused"},
      {"error", 50ms, "error:broken"},
      {"hangs", 0ms, "none"},
  };
  for (const auto& c : cases) {
    VirtualClock clock;
    Promise<R> source;
    const std::string kind = c.source;
    if (kind == "value") {
      clock.schedule(c.completesAfter, [source] { source.setValue(R(2)); });
    } else if (kind == "failure") {
      clock.schedule(c.completesAfter,
                     [source] { source.setValue(R(std::unexpected(std::string("refused")))); });
    } else if (kind == "error") {
      clock.schedule(c.completesAfter, [source] {
        source.setError(std::make_exception_ptr(std::runtime_error("broken")));
      });
    }
    auto limited = valueWithin(source.future(), 100ms, clock);
    clock.advance(200ms);
    std::string got;
    if (!runUntil([&] { return limited.isReady(); })) {
      got = "pending";
    } else if (limited.hasError()) {
      got = "error:broken";
    } else if (!limited.value()) {
      got = "none";
    } else if (!*limited.value()) {
      got = "failure:" + limited.value()->error();
    } else {
      got = std::to_string(**limited.value());
    }
    const std::string at = kind + " after " + std::to_string(c.completesAfter.count()) + " ms";
    EXPECT_EQ(got, c.expected) << at;
    EXPECT_EQ(clock.pendingTimers(), 0u) << at << ": the limit's timer goes with the outcome";
    if (kind == "hangs") {
      // Its answer comes after all, and changes nothing (and the source's callbacks go with it).
      source.setValue(R(3));
      drainMainLoop();
      EXPECT_FALSE(limited.value().has_value()) << at;
    }
  }
}

}  // namespace
}  // namespace tk
