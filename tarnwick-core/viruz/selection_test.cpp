// Selecting outbounds and URL tests on a fake engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "base/testing/hostile_log_texts.h"
#include "base/testing/temp_dir.h"
#include "tarnwick-core/testing/core_fixture.h"
#include "tarnwick-core/viruz/log.h"

namespace tarnwick::testing {
namespace {

using Selection = CoreFixture;

// What the process writes to standard output and standard error while `body` runs.
struct Written {
  std::string out, err;
};
Written capture(const std::function<void()>& body) {
  base::testing::TempDir dir;
  std::fflush(nullptr);
  const int saved[2] = {::dup(STDOUT_FILENO), ::dup(STDERR_FILENO)};
  const std::string paths[2] = {dir.file("out"), dir.file("err")};
  for (int i = 0; i < 2; ++i) {
    const int fd = ::open(paths[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, i == 0 ? STDOUT_FILENO : STDERR_FILENO);
    ::close(fd);
  }
  body();
  std::fflush(nullptr);
  for (int i = 0; i < 2; ++i) {
    ::dup2(saved[i], i == 0 ? STDOUT_FILENO : STDERR_FILENO);
    ::close(saved[i]);
  }
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  return {read(paths[0]), read(paths[1])};
}

// A member's name is a server's: its control characters reach standard output and standard
// error escaped, in the selection's lines and in the engine's default logger's lines alike.
TEST_F(Selection, SelectionLinesOnTheStandardStreamsEscapeServerNames) {
  for (const auto& hostile : base::testing::hostileLogTexts()) {
    SCOPED_TRACE(hostile.what);
    StartWith({Selector("select", "A", {"A", hostile.text}), Plain("A"), Plain(hostile.text)});
    std::optional<Error> selected;
    const Written written = capture([&] {
      selected = core->SelectOutbound({"select", hostile.text}).error;
      EngineDefaultLog(EngineLogLevel::WARN, "server " + hostile.text);
    });
    EXPECT_FALSE(selected);
    for (const auto& [label, text] : {std::pair{"stdout", written.out}, {"stderr", written.err}}) {
      EXPECT_EQ(base::testing::rawControlIn(text), "") << label << ":\n" << text;
      EXPECT_NE(text.find("select outbound: select -> "), std::string::npos) << label;
      EXPECT_NE(text.find("Trying to ping outbound: "), std::string::npos) << label;
    }
    EXPECT_NE(written.err.find(" WARN server "), std::string::npos) << written.err;
    // No line was forged: each is a core line ("<LEVEL> <TYPE> ") or, on standard error, one of
    // the default logger ("<time> <LEVEL> ").
    const std::regex line(R"(^([A-Z]+ [A-Z]+ |\d\d:\d\d:\d\d [A-Z]+ ))");
    for (const auto& text : {written.out, written.err}) {
      std::istringstream lines(text);
      for (std::string l; std::getline(lines, l);) EXPECT_TRUE(std::regex_search(l, line)) << l;
    }
    core->Stop();
  }
}

TEST_F(Selection, WithoutAnInstanceBothAnswerServiceNotReady) {
  auto selected = core->SelectOutbound({"select", "A"});
  EXPECT_FALSE(selected.record);
  EXPECT_EQ(selected.error->message, "service not ready");
  auto tested = core->UrlTest({"select"});
  EXPECT_FALSE(tested.record);
  EXPECT_EQ(tested.error->message, "service not ready");
}

TEST_F(Selection, RefusedSelectionsNameTheGroup) {
  StartWith({Selector("select", "A", {"A", "auto"}), UrlTestGroup("auto", "A", {"A"}), Plain("A")});
  struct Case {
    std::string group, member, error;
  };
  const std::vector<Case> cases = {
      {"nope", "A", "selector not found: nope"},
      {"auto", "A", "outbound is not a selector: auto"},
      {"select", "B", "outbound not found in selector: select"},
  };
  for (const auto& c : cases) {
    auto out = core->SelectOutbound({c.group, c.member});
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message, c.error);
    EXPECT_EQ(out.record->code, hcommon::ResponseCode::FAILED);
    EXPECT_EQ(out.record->message, c.error);
  }
}

TEST_F(Selection, ASelectionShowsAtOnceAndTestsTheFirstUrlTestGroup) {
  auto instance =
      StartWith({Selector("select", "A", {"A", "B", "auto"}), UrlTestGroup("auto", "A", {"A", "B"}),
                 UrlTestGroup("auto2", "A", {"A"}), Plain("A"), Plain("B")});
  core->SnapshotOutboundsJSON(true);
  auto out = core->SelectOutbound({"select", "B"});
  EXPECT_FALSE(out.error);
  EXPECT_EQ(hcommon::ToJson(*out.record).dump(), "{}");
  auto main = nlohmann::json::parse(core->SnapshotOutboundsJSON(true));
  EXPECT_EQ(main["data"]["items"][0]["selected"]["tag"], "B");

  core.reset();  // waits for the background test
  EXPECT_EQ(instance->GroupTests(), (std::vector<std::pair<std::string, bool>>{{"auto", true}}));
}

TEST_F(Selection, UrlTestOfNonGroupsAndUnknownTagsFails) {
  StartWith({Plain("direct", "direct"), Selector("select", "direct", {"direct"})});
  auto notGroup = core->UrlTest({"direct"});
  EXPECT_EQ(notGroup.error->message, "outbound is not a group: direct");
  EXPECT_EQ(notGroup.record->code, hcommon::ResponseCode::FAILED);
  auto missing = core->UrlTest({"ghost"});
  EXPECT_EQ(missing.error->message, "outbound group not found: ghost");
}

TEST_F(Selection, UrlTestGroupRunsItsOwnTestAndRefreshesEvenWhenItFails) {
  auto instance = StartWith({UrlTestGroup("auto", "A", {"A"}), Plain("A")});
  auto ok = core->UrlTest({"auto"});
  EXPECT_FALSE(ok.error);
  instance->testGroupError = "all members failed";
  instance->history->Store("A", UrlTestResult{clock->wallNow(), 42});
  auto failed = core->UrlTest({"auto"});
  EXPECT_EQ(failed.error->message, "all members failed");
  EXPECT_EQ(failed.record->message, "all members failed");
  EXPECT_EQ(instance->GroupTests(),
            (std::vector<std::pair<std::string, bool>>{{"auto", false}, {"auto", false}}));
  // The refresh after the failed test already carries the stored delay.
  auto all = nlohmann::json::parse(core->SnapshotOutboundsJSON(false));
  EXPECT_EQ(all["data"]["items"][0]["items"][0]["url_test_delay"], 42);
}

TEST_F(Selection, SelectorUrlTestProbesPlainMembersAtMostTenAtATime) {
  std::vector<OutboundView> outbounds;
  std::vector<std::string> members = {"auto"};
  for (int i = 0; i < 25; ++i) members.push_back("s" + std::to_string(i));
  outbounds.push_back(Selector("select", "s0", members));
  outbounds.push_back(UrlTestGroup("auto", "s0", {"s0"}));
  for (int i = 0; i < 25; ++i) outbounds.push_back(Plain("s" + std::to_string(i)));
  auto instance = StartWith(outbounds);
  for (int i = 0; i < 25; ++i) {
    if (i != 3) instance->delays["s" + std::to_string(i)] = static_cast<uint16_t>(100 + i);
  }
  instance->history->Store("s3", UrlTestResult{clock->wallNow(), 9});

  // Each probe waits until ten are in flight (or the first ten have come), so a limit below ten
  // would never finish and one above ten would show more overlap.
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, maxInFlight = 0, arrived = 0;
  instance->probeGate = [&] {
    std::unique_lock lock(mu);
    ++inFlight;
    ++arrived;
    maxInFlight = std::max(maxInFlight, inFlight);
    cv.notify_all();
    cv.wait(lock, [&] { return inFlight >= 10 || arrived >= 10; });
    --inFlight;
  };
  auto out = core->UrlTest({"select"});
  EXPECT_FALSE(out.error);
  EXPECT_EQ(maxInFlight, 10);
  auto probed = instance->Probed();
  EXPECT_EQ(probed.size(), 25u);  // the group member "auto" is not probed
  EXPECT_EQ(std::count(probed.begin(), probed.end(), "auto"), 0);

  auto items =
      nlohmann::json::parse(core->SnapshotOutboundsJSON(false))["data"]["items"][0]["items"];
  EXPECT_EQ(items[1]["tag"], "s0");
  EXPECT_EQ(items[1]["url_test_delay"], 100);
  EXPECT_EQ(items[1]["url_test_time"]["seconds"], 1700000000 + 1000 * 3600);
  EXPECT_EQ(items[4]["tag"], "s3");  // its probe failed: the stored result is gone
  EXPECT_FALSE(items[4].contains("url_test_delay"));
}

}  // namespace
}  // namespace tarnwick::testing
