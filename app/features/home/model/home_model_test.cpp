#include "app/features/home/model/home_model.h"

#include <gtest/gtest.h>

#include "app/features/stats/view/remaining_traffic_indicator.h"
#include "app/features/stats/view/stats_overview.h"

namespace app::features::home {
namespace {

using namespace std::chrono_literals;
using connection::ConnectionState;
using connection::ConnectionStatus;

TEST(HomeModel, ConnectionButtonFollowsTheStateTheLockAndTheEntryCheck) {
  core::localization::Translations t;
  const auto failed = ConnectionState::data(connection::ConnectionResult<ConnectionStatus>(
      std::unexpected(connection::connection_failure::missingPrivilege())));
  struct Case {
    const char* name;
    ConnectionState state;
    bool locked;
    std::optional<bool> entry;
    ConnectionButtonModel expected;
  };
  const Case cases[] = {
      {"loading", ConnectionState::loading(), false, true, {}},
      {"error, may connect",
       failed,
       false,
       true,
       {ButtonTap::connect, true, "", ButtonGlow::danger, kDisconnectImage}},
      {"disconnected, check pending",
       ConnectionState::data(ConnectionStatus::disconnected()),
       false,
       std::nullopt,
       {ButtonTap::connect, false, "Tap To Connect", ButtonGlow::idle, kDisconnectImage}},
      {"disconnected, allowed",
       ConnectionState::data(ConnectionStatus::disconnected()),
       false,
       true,
       {ButtonTap::connect, true, "Tap To Connect", ButtonGlow::idle, kDisconnectImage}},
      {"connecting",
       ConnectionState::data(ConnectionStatus::connecting()),
       false,
       true,
       {ButtonTap::none, false, "Connecting", ButtonGlow::idle, kDisconnectImage}},
      {"connected and locked",
       ConnectionState::data(ConnectionStatus::connected()),
       true,
       true,
       {ButtonTap::disconnect, false, "Connected", ButtonGlow::active, kConnectImage}},
      {"connected, entry refused",
       ConnectionState::data(ConnectionStatus::connected()),
       false,
       false,
       {ButtonTap::disconnect, true, "Connected", ButtonGlow::active, kConnectImage}},
      {"disconnecting",
       ConnectionState::data(ConnectionStatus::disconnecting()),
       false,
       true,
       {ButtonTap::none, false, "Disconnecting", ButtonGlow::idle, kDisconnectImage}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectionButtonModel(c.state, c.locked, c.entry, t), c.expected) << c.name;
  }
}

TEST(HomeModel, LayoutByHeightAndWidth) {
  EXPECT_EQ(homeBodyLayout(600), (HomeBodyLayout{true, 48}));
  EXPECT_EQ(homeBodyLayout(620), (HomeBodyLayout{false, 161}));
  EXPECT_EQ(homeBodyLayout(1000), (HomeBodyLayout{false, 180}));
  for (auto [width, need, two] : std::vector<std::tuple<int, int, bool>>{{479, 0, false},
                                                                         {480, 0, true},
                                                                         {480, 481, false},
                                                                         {700, 700, true},
                                                                         {699, 700, false}}) {
    EXPECT_EQ(twoPanelColumns(width, need), two) << width << " px, " << need << " needed";
  }
}

TEST(HomeModel, PulseWakesExactlyWhenItsStepChanges) {
  // From any moment the wait ends on the next step change: not before (a wasted wake-up), not
  // after (a late frame). Sampled over two cycles at an odd spacing.
  for (double t = 0; t < 4 * kPulsePeriodMs; t += 0.73) {
    const int step = pulseStep(t);
    const double wait = msUntilNextPulseStep(t);
    ASSERT_GT(wait + 0.01, 0) << t;
    if (wait > 0.01) {
      EXPECT_EQ(pulseStep(t + wait - 0.01), step) << t;
    }
    EXPECT_NE(pulseStep(t + wait + 0.01), step) << t;
  }
  // Following the waits, one back-and-forth shows every step up and down, one step at a time.
  std::vector<int> shown{pulseStep(0)};
  for (double t = 0; t < 2 * kPulsePeriodMs;) {
    t += msUntilNextPulseStep(t) + 0.01;
    if (t < 2 * kPulsePeriodMs) shown.push_back(pulseStep(t));
  }
  EXPECT_EQ(shown, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_DOUBLE_EQ(pulseValue(kPulsePeriodMs), 1);
  EXPECT_DOUBLE_EQ(pulseValue(2 * kPulsePeriodMs), 0);
}

TEST(HomeModel, PulseLookGrowsOnlyWhileEnabled) {
  const auto rest = buttonPulseLook(0, true), peak = buttonPulseLook(1, true);
  EXPECT_DOUBLE_EQ(peak.scale, 1.06);
  EXPECT_DOUBLE_EQ(peak.opacity, 0.6);
  EXPECT_DOUBLE_EQ(peak.blur, 28);
  EXPECT_DOUBLE_EQ(peak.spread, 5);
  EXPECT_LT(rest.reach(), peak.reach());
  EXPECT_DOUBLE_EQ(buttonPulseLook(0, false).scale, buttonPulseLook(1, false).scale);
  // The glow at its widest still fits the 36 px the button keeps around its circle.
  EXPECT_LE(peak.reach(), kConnectionButtonSize / 2.0 + 36);
}

TEST(HomeModel, SubscriptionSummaryLines) {
  core::localization::Translations t;
  const auto now = std::chrono::system_clock::now();
  auto info = [&](std::chrono::minutes left, std::int64_t used, std::int64_t total) {
    profile::SubscriptionInfo i;
    i.download = used;
    i.total = total;
    i.expire = profile::localTime(now + left);
    return i;
  };
  struct Case {
    profile::SubscriptionInfo info;
    SubscriptionSummary expected;
  };
  const Case cases[] = {
      {info(23h + 30min, 0, 1000), {"23.5 Hours Remaining", false}},
      {info(30h, 0, 1000), {"1 Days Remaining", false}},
      {info(400 * 24h, 0, 1000), {"infinity Days Remaining", false}},
      {info(-1min, 0, 1000), {"Expired", true}},  // traffic left, still expired
      {info(30h, 1000, 1000), {"Out of Quota", true}},
      {info(30h, 5000, 0), {"1 Days Remaining", false}},  // no allowance: unlimited
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subscriptionSummary(c.info, now, t), c.expected) << c.expected.text;
  }
}

TEST(HomeModel, MarkdownLinksBecomeEscapedLinks) {
  EXPECT_EQ(markdownLinkPieces("[a](b) then [c] rest"),
            (std::vector<TextPiece>{{"a", "b"}, {" then [c] rest", std::nullopt}}));
  EXPECT_EQ(markdownLinkPieces(""), std::vector<TextPiece>{});
  // Texts and targets are escaped, so a name with markup characters cannot break the label.
  EXPECT_EQ(linkedMarkup("<b>&</b> [x<y](https://h.example/?a=1&b=\"2\")"),
            "&lt;b&gt;&amp;&lt;/b&gt; <a href=\"https://h.example/?a=1&amp;b=&quot;2&quot;\">"
            "x&lt;y</a>");
  // A target that is not a URI stays as written.
  EXPECT_EQ(markdownLinkPieces("[x](a b\x01)"),
            (std::vector<TextPiece>{{"[x](a b\x01)", std::nullopt}}));
}

TEST(StatsViews, DelayNamesAndTrafficBar) {
  EXPECT_EQ(stats::delaySuffix(0), "");
  EXPECT_EQ(stats::delaySuffix(65000), "");
  EXPECT_EQ(stats::delaySuffix(64999), " (64999 ms)");
  proxy::ProxyItemEntity group;
  group.tag =
      "auto\xC2\xA7"
      "7";
  group.selectedTag = "  ";
  EXPECT_EQ(stats::activeServerName(group), "auto");
  group.selectedTag = "node-1";
  EXPECT_EQ(stats::activeServerName(group), "node-1");

  using stats::TrafficGradient;
  EXPECT_EQ(stats::trafficGradient(0.249), (TrafficGradient{0xFF5DCDFB, 0xFF3192F8}));
  EXPECT_EQ(stats::trafficGradient(0.25), (TrafficGradient{0xFFCDC740, 0xFF627320}));
  EXPECT_EQ(stats::trafficGradient(0.65), (TrafficGradient{0xFFF15251, 0xFF8B1E24}));
  EXPECT_EQ(stats::trafficFill(1.7), 1.0);
  EXPECT_EQ(stats::trafficGradient(1.7), (TrafficGradient{0xFFF15251, 0xFF8B1E24}));
  EXPECT_EQ(stats::trafficFill(INFINITY), 0.0);
  EXPECT_EQ(stats::trafficGradient(INFINITY), (TrafficGradient{0xFFF15251, 0xFF8B1E24}));
  EXPECT_EQ(stats::trafficFill(NAN), 0.0);
  EXPECT_EQ(stats::trafficGradient(NAN), (TrafficGradient{0xFFF15251, 0xFF8B1E24}));
}

}  // namespace
}  // namespace app::features::home
