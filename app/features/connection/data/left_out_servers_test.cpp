/*
 * Feeds short engine logs, oldest line first, to the two log readers and compares the whole
 * optional they return. Each table row is one complete log, so rows share nothing but the sample
 * warnings. Left-out servers need a later start line before they count, while the API notice is
 * reported without one.
 */
#include "app/features/connection/data/left_out_servers.h"

#include <gtest/gtest.h>

namespace app::features::connection {
namespace {

// The reason has quotes of its own, so the tag ends at the full text between tag and reason, not
// at the next quote.
const std::string kA = "WARN outbound \"A\" left out: protocol \"mieru\" is not supported";
const std::string kB = "WARN endpoint \"B\" left out: tls ech needs utls";

TEST(LeftOutServers, OfTheRunningInstanceOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<LeftOutServers> want;
  };
  // The count covers both warnings, but the reason comes from kA alone, which stands first.
  const LeftOutServers two{2, "A: protocol \"mieru\" is not supported"};
  // A stamp such as "+0100 2026-12-17 10:00:00 " is 26 characters long, the second offset at which
  // a level is looked for. In the earlier-instance row, reading starts at index 4, after "closed",
  // which leaves one kB.
  const Case cases[] = {
      {"empty log", {}, std::nullopt},
      {"two left out", {"INFO dns: ready", kA, kB, "INFO engine started"}, two},
      {"with time stamps",
       {"+0100 2026-12-17 10:00:00 " + kA, "+0100 2026-12-17 10:00:00 " + kB,
        "+0100 2026-12-17 10:00:01 INFO engine started"},
       two},
      {"start not finished", {kA, kB}, std::nullopt},
      {"none left out", {"INFO engine started"}, std::nullopt},
      {"instance closed since", {kA, "INFO engine started", "INFO closed"}, std::nullopt},
      {"an earlier instance does not count",
       {kA, kB, "INFO engine started", "INFO closed", kB, "INFO engine started"},
       LeftOutServers{1, "B: tls ech needs utls"}},
      {"a newer start still under way",
       {kA, "INFO engine started", "INFO closed", kB},
       std::nullopt},
      {"warnings after the start are not about servers", {"INFO engine started", kA}, std::nullopt},
      {"other warnings and quoted words",
       {"WARN route: rule set x is not loaded",
        "INFO a message saying WARN outbound \"x\" left out: y",
        "ERROR outbound \"C\" left out: not a warning", kA, "INFO engine started"},
       LeftOutServers{1, "A: protocol \"mieru\" is not supported"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leftOutServersOfRunningInstance(c.lines), c.want) << c.name;
  }
}

TEST(ProfileApiNotice, OfTheNewestInstanceOnly) {
  const std::string notice =
      "the profile's API at \"0.0.0.0:9090\" is served at 127.0.0.1:9090 with the secret kept in "
      "api-secret";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> want;
  };
  // The time-stamped row has no "engine started" line and still yields the notice, without stamp
  // and level.
  const Case cases[] = {
      {"none", {kA, "INFO engine started"}, std::nullopt},
      {"told at the start", {"WARN " + notice, kA, "INFO engine started"}, notice},
      {"with a time stamp", {"+0100 2026-12-17 10:00:00 WARN " + notice}, notice},
      {"an earlier instance's",
       {"WARN " + notice, "INFO closed", "INFO engine started"},
       std::nullopt},
      {"not a warning", {"INFO " + notice}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(profileApiNoticeOfNewestInstance(c.lines), c.want) << c.name;
  }
}

}  // namespace
}  // namespace app::features::connection
