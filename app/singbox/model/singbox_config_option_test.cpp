#include "app/singbox/model/singbox_config_option.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace app::singbox {
namespace {

using namespace std::chrono_literals;
using core::model::enumFromKey;
using core::model::enumFromName;
using core::model::enumKey;
using core::model::enumText;

TEST(SingboxConfigOption, WritesIntervalsRangesStrategiesAndEnumerationsAsTheCoreReadsThem) {
  SingboxConfigOption o;
  o.urlTestInterval = 10min;
  EXPECT_EQ(o.toJson()["url-test-interval"], 600);
  o.urlTestInterval = 90500ms;
  EXPECT_EQ(o.toJson()["url-test-interval"], 90);

  struct RangeCase {
    OptionalRange range;
    const char* text;
  };
  for (const auto& c :
       {RangeCase{{10, 100}, "10-100"}, RangeCase{{10, std::nullopt}, "10"}, RangeCase{{}, ""}}) {
    o.tlsTricks.fragmentSize = c.range;
    EXPECT_EQ(o.toJson()["tls-tricks"]["fragment-size"], c.text);
  }

  o.remoteDnsDomainStrategy = DomainStrategy::auto_;
  o.directDnsDomainStrategy = DomainStrategy::ipv4Only;
  o.ipv6Mode = IPv6Mode::prefer;
  o.logLevel = core::model::LogLevel::panic;
  o.mux.protocol = MuxProtocol::yamux;
  o.tunImplementation = TunImplementation::system;
  const auto j = o.toJson();
  EXPECT_EQ(j["remote-dns-domain-strategy"], "");
  EXPECT_EQ(j["direct-dns-domain-strategy"], "ipv4_only");
  EXPECT_EQ(j["ipv6-mode"], "prefer_ipv6");
  EXPECT_EQ(j["log-level"], "panic");
  EXPECT_EQ(j["mux"]["protocol"], "yamux");
  EXPECT_EQ(j["tun-implementation"], "system");
  EXPECT_EQ(j["warp"]["mode"], "proxy_over_warp");
}

TEST(SingboxConfigOption, EnumerationKeysNamesAndTextForms) {
  EXPECT_EQ(enumKey(ServiceMode::tunService), "vpn-service");
  EXPECT_EQ(enumFromKey<ServiceMode>("system-proxy"), ServiceMode::systemProxy);
  EXPECT_EQ(enumFromKey<ServiceMode>("systemProxy"), std::nullopt);
  EXPECT_EQ(enumFromKey<DomainStrategy>(""), DomainStrategy::auto_);
  EXPECT_EQ(enumFromName<IPv6Mode>("prefer_ipv4"), std::nullopt);
  EXPECT_EQ(enumText(ServiceMode::tun), "ServiceMode.tun");
  EXPECT_EQ(enumText(DomainStrategy::auto_), "DomainStrategy.auto");
  EXPECT_EQ(enumText(core::model::LogLevel::warn), "LogLevel.warn");

  const core::localization::Translations english;
  EXPECT_EQ(presentShort(ServiceMode::systemProxy, english), "Computer-wide mode");
  EXPECT_EQ(presentShort(ServiceMode::tunService, english), "Tun Service");
  EXPECT_EQ(describe(ServiceMode::proxy, english), "Smart proxy for mainstream apps and websites");
  EXPECT_EQ(present(IPv6Mode::prefer, english), "Preferred");
}

TEST(SingboxConfigOption, EqualityAndHashCoverEveryFieldAndRuleOrder) {
  SingboxConfigOption a;
  a.rules = {SingboxRule{{"domain", "a.test"}}, SingboxRule{{"domain", "b.test"}}};
  SingboxConfigOption b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(SingboxConfigOptionHash{}(a), SingboxConfigOptionHash{}(b));

  std::swap(b.rules[0], b.rules[1]);
  EXPECT_NE(a, b);
  auto otherMux = a.copyWith([](SingboxConfigOption& o) { o.mux.protocol = MuxProtocol::smux; });
  EXPECT_NE(a, otherMux);
  auto otherFraction = a.copyWith([](SingboxConfigOption& o) { o.urlTestInterval += 1ms; });
  EXPECT_NE(a, otherFraction);
  std::unordered_set<SingboxConfigOption, SingboxConfigOptionHash> set{a, b, otherMux,
                                                                       otherFraction};
  EXPECT_EQ(set.size(), 4u);
}

TEST(SingboxConfigOption, LoggedFormsMaskTheWarpCredentials) {
  SingboxConfigOption o;
  o.warp.licenseKey = "LICENSE-1234";
  o.warp.accessToken = "token-abcdef";
  o.warp.wireguardConfig = R"({"private-key":"cHJpdmF0ZQ=="})";
  o.warp2.licenseKey = "LICENSE-5678";
  o.warp2.accountId = "account-42";
  for (const std::string& logged : {o.format(), o.toString()}) {
    for (const char* secret : {"LICENSE-1234", "token-abcdef", "cHJpdmF0ZQ==", "LICENSE-5678"}) {
      EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in " << logged;
    }
    EXPECT_NE(logged.find("account-42"), std::string::npos);
  }
  // The document the core receives keeps them.
  EXPECT_EQ(o.toJson()["warp"]["license-key"], "LICENSE-1234");
  EXPECT_TRUE(o.format().starts_with("{\n  \"region\": \"\",\n  \"block-ads\": false,"));
  EXPECT_TRUE(o.toString().starts_with("SingboxConfigOption(region: , blockAds: false, "));
  EXPECT_NE(o.toString().find("urlTestInterval: 0:00:00.000000, "), std::string::npos);
  EXPECT_NE(o.toString().find("mux: SingboxMuxOption(enable: false, padding: false, maxStreams: 8, "
                              "protocol: MuxProtocol.h2mux), tlsTricks: SingboxTlsTricks("),
            std::string::npos);
}

}  // namespace
}  // namespace app::singbox
