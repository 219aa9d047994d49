#include <gtest/gtest.h>

#include <unordered_set>

#include "app/singbox/proxy_type.h"
#include "app/singbox/singbox_outbound_group.h"
#include "app/singbox/singbox_stats.h"
#include "app/singbox/singbox_status.h"

namespace app::singbox {
namespace {

TEST(ProxyType, FromJsonIgnoresCaseAndFallsBackToUnknown) {
  EXPECT_EQ(proxyTypeFromJson("SeLeCtOr"), ProxyType::selector);
  EXPECT_EQ(proxyTypeFromJson("vmess"), ProxyType::vmess);
  EXPECT_EQ(proxyTypeFromJson(""), ProxyType::unknown);
  EXPECT_EQ(proxyTypeFromJson(std::nullopt), ProxyType::unknown);
  EXPECT_EQ(proxyTypeFromJson("hysteria3"), ProxyType::unknown);
  EXPECT_EQ(proxyTypeValues().size(), 30u);
  EXPECT_EQ(proxyTypeFromJson("anytls"), ProxyType::anytls);
  EXPECT_EQ(proxyTypeLabel(ProxyType::anytls), "AnyTLS");
  for (ProxyType t : proxyTypeValues()) EXPECT_EQ(proxyTypeFromJson(proxyTypeName(t)), t);
  EXPECT_EQ(proxyTypeLabel(ProxyType::xfreedom), "xFragment");
  EXPECT_EQ(toString(ProxyType::selector), "ProxyType.selector");
  ASSERT_EQ(proxyTypeGroupValues().size(), 2u);
  EXPECT_EQ(proxyTypeGroupValues()[0], ProxyType::selector);
  EXPECT_EQ(proxyTypeGroupValues()[1], ProxyType::urltest);
}

TEST(SingboxStatus, StoppedStatusesDifferByAlertAndMessage) {
  const auto plain = SingboxStatus::stopped();
  const auto withMessage = SingboxStatus::stopped(std::nullopt, "boom");
  const auto withAlert = SingboxStatus::stopped(SingboxAlert::startService, "boom");
  EXPECT_NE(plain, withMessage);
  EXPECT_NE(withMessage, withAlert);
  EXPECT_EQ(withAlert, SingboxStatus::stopped(SingboxAlert::startService, "boom"));
  EXPECT_NE(SingboxStatus::started(), SingboxStatus::starting());
  std::unordered_set<SingboxStatus> set{plain, withMessage, withAlert, SingboxStatus::stopped()};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(SingboxStatus::started().toString(), "SingboxStatus.started()");
  EXPECT_EQ(withAlert.toString(),
            "SingboxStatus.stopped(alert: SingboxAlert.startService, message: boom)");
  EXPECT_EQ(plain.toString(), "SingboxStatus.stopped(alert: null, message: null)");
}

TEST(SingboxStats, TextAndJsonForms) {
  SingboxStats zero;
  EXPECT_EQ(zero.toString(),
            "SingboxStats(connectionsIn: 0, connectionsOut: 0, uplink: 0, downlink: 0, "
            "uplinkTotal: 0, downlinkTotal: 0)");
  SingboxStats s{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(s.toJson().dump(), R"({"connections-in":1,"connections-out":2,"uplink":3,"downlink":4,)"
                               R"("uplink-total":5,"downlink-total":6})");
  EXPECT_NE(s, zero);
  EXPECT_EQ(std::hash<SingboxStats>()(s),
            std::hash<SingboxStats>()(SingboxStats{1, 2, 3, 4, 5, 6}));
}

TEST(SingboxOutboundGroup, MemberOrderMatters) {
  SingboxOutboundGroupItem a{"A", ProxyType::vless, 120};
  SingboxOutboundGroupItem b{"B", ProxyType::trojan, 0};
  SingboxOutboundGroup ab{"select", ProxyType::selector, "A", {a, b}};
  SingboxOutboundGroup ba{"select", ProxyType::selector, "A", {b, a}};
  EXPECT_NE(ab, ba);
  EXPECT_EQ(ab, (SingboxOutboundGroup{"select", ProxyType::selector, "A", {a, b}}));
  EXPECT_EQ(ab.toJson().dump(), R"({"tag":"select","type":"selector","selected":"A","items":[)"
                                R"({"tag":"A","type":"vless","url-test-delay":120},)"
                                R"({"tag":"B","type":"trojan","url-test-delay":0}]})");
}

}  // namespace
}  // namespace app::singbox
