#include "tarnwick-core/config/core_options.h"

#include <gtest/gtest.h>

namespace tarnwick::config {
namespace {

Rule named(const char* name) {
  Rule r;
  r.Name = name;
  return r;
}

CoreOptions readOver(CoreOptions base, std::string_view doc) {
  auto status = ReadCoreOptions(doc, base);
  EXPECT_TRUE(status.has_value()) << doc << ": " << status.error().message;
  return base;
}

TEST(CoreOptions, EmptyDocumentYieldsExactlyTheDefaults) {
  CoreOptions o = readOver(DefaultCoreOptions(), "{}");
  EXPECT_EQ(o, DefaultCoreOptions());
  EXPECT_TRUE(o.ExecuteConfigAsIs);
  EXPECT_FALSE(o.EnableFullConfig);
  EXPECT_EQ(o.LogLevel, "warn");
  EXPECT_EQ(o.LogFile, "data/box.log");
  EXPECT_TRUE(o.EnableClashApi);
  EXPECT_EQ(o.ClashApiPort, 16756);
  EXPECT_EQ(o.Region, "other");
  EXPECT_EQ(o.RemoteDnsAddress, "1.1.1.1");
  EXPECT_EQ(o.DirectDnsAddress, "1.1.1.1");
  EXPECT_EQ(o.MixedPort, 12334);
  EXPECT_EQ(o.TProxyPort, 12335);
  EXPECT_EQ(o.LocalDnsPort, 16450);
  EXPECT_EQ(o.MTU, 9000u);
  EXPECT_TRUE(o.StrictRoute);
  EXPECT_EQ(o.TUNStack, "mixed");
  EXPECT_EQ(o.URLTestInterval, std::chrono::minutes(10));
  EXPECT_TRUE(o.ResolveDestination);
  EXPECT_EQ(o.Mux, (MuxOptions{false, true, 8, "h2mux"}));
  EXPECT_EQ(o.TLSTricks, (TLSTricks{false, "10-100", "50-200", false, false, "1200-1500"}));
  EXPECT_TRUE(o.Rules.empty());
  EXPECT_EQ(o.Warp, WarpOptions{});
  EXPECT_FALSE(o.ConnectionTestUrl.empty());
}

TEST(CoreOptions, AllEmptyBaseStaysEmptyForEmptyDocument) {
  EXPECT_EQ(readOver(CoreOptions{}, "{}"), CoreOptions{});
}

TEST(CoreOptions, KeysReplaceTheirFields) {
  CoreOptions o = readOver(DefaultCoreOptions(), R"({
    "enable-full-config": true, "execute-config-as-is": false, "log-level": "debug",
    "web-secret": "s3", "region": "cn", "mixed-port": 2080, "mtu": 1500,
    "url-test-interval": 30, "remote-dns-address": "tls://8.8.8.8",
    "remote-dns-domain-strategy": "ipv4_only", "bypass-lan": true, "block-quic": true,
    "enable-ntp": true, "tun-implementation": "gvisor", "clash-api-port": 9090})");
  EXPECT_TRUE(o.EnableFullConfig);
  EXPECT_FALSE(o.ExecuteConfigAsIs);
  EXPECT_EQ(o.LogLevel, "debug");
  EXPECT_EQ(o.ClashApiSecret, "s3");
  EXPECT_EQ(o.Region, "cn");
  EXPECT_EQ(o.MixedPort, 2080);
  EXPECT_EQ(o.MTU, 1500u);
  EXPECT_EQ(o.URLTestInterval.count(), 30);
  EXPECT_EQ(o.RemoteDnsAddress, "tls://8.8.8.8");
  EXPECT_EQ(o.RemoteDnsDomainStrategy, DomainStrategy::IPv4Only);
  EXPECT_TRUE(o.BypassLAN);
  EXPECT_TRUE(o.BlockQuic);
  EXPECT_TRUE(o.EnableNTP);
  EXPECT_EQ(o.TUNStack, "gvisor");
  EXPECT_EQ(o.ClashApiPort, 9090);
}

TEST(CoreOptions, KeysMatchExactlyThenWithoutCase) {
  CoreOptions o = readOver(DefaultCoreOptions(), R"({"Mixed-Port": 1000, "LOG-LEVEL": "info",
    "warp": {"ENABLE": true, "account": {"Account-Id": "acc"}}})");
  EXPECT_EQ(o.MixedPort, 1000);
  EXPECT_EQ(o.LogLevel, "info");
  EXPECT_TRUE(o.Warp.EnableWarp);
  EXPECT_EQ(o.Warp.Account.AccountID, "acc");
  // A later member wins, whichever spelling it uses.
  EXPECT_EQ(readOver(DefaultCoreOptions(), R"({"mixed-port": 1, "MIXED-PORT": 2})").MixedPort, 2);
}

TEST(CoreOptions, NullRules) {
  CoreOptions base = DefaultCoreOptions();
  base.Rules.push_back(named("r"));
  base.IPv6Mode = DomainStrategy::PreferIPv6;
  base.RemoteDnsDomainStrategy = DomainStrategy::IPv4Only;
  CoreOptions o = readOver(base, R"({"mixed-port": null, "log-level": null, "warp": null,
    "url-test-interval": null, "ipv6-mode": null, "remote-dns-domain-strategy": null,
    "rules": null, "strict-route": null})");
  EXPECT_EQ(o.MixedPort, 12334);
  EXPECT_EQ(o.LogLevel, "warn");
  EXPECT_TRUE(o.StrictRoute);
  EXPECT_EQ(o.URLTestInterval.count(), 0);
  EXPECT_EQ(o.IPv6Mode, DomainStrategy::AsIs);
  EXPECT_EQ(o.RemoteDnsDomainStrategy, DomainStrategy::AsIs);
  EXPECT_TRUE(o.Rules.empty());
}

TEST(CoreOptions, DomainStrategyTexts) {
  struct Case {
    const char* text;
    DomainStrategy want;
  } cases[] = {{"", DomainStrategy::AsIs},
               {"as_is", DomainStrategy::AsIs},
               {"prefer_ipv4", DomainStrategy::PreferIPv4},
               {"prefer_ipv6", DomainStrategy::PreferIPv6},
               {"ipv4_only", DomainStrategy::IPv4Only},
               {"ipv6_only", DomainStrategy::IPv6Only}};
  for (const auto& c : cases) {
    CoreOptions base = DefaultCoreOptions();
    base.IPv6Mode = DomainStrategy::PreferIPv6;
    CoreOptions o = readOver(base, std::string(R"({"ipv6-mode": ")") + c.text + "\"}");
    EXPECT_EQ(o.IPv6Mode, c.want) << c.text;
  }
  CoreOptions o = DefaultCoreOptions();
  auto status = ReadCoreOptions(R"({"ipv6-mode": "ipv4_first"})", o);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "unknown domain strategy: ipv4_first");
}

TEST(CoreOptions, NestedObjectsKeepMissingKeys) {
  CoreOptions o = readOver(DefaultCoreOptions(), R"({"mux": {"enable": true},
    "tls-tricks": {"enable-fragment": true, "fragment-size": "1-2"}})");
  EXPECT_EQ(o.Mux, (MuxOptions{true, true, 8, "h2mux"}));
  EXPECT_TRUE(o.TLSTricks.EnableFragment);
  EXPECT_EQ(o.TLSTricks.FragmentSize, "1-2");
  EXPECT_EQ(o.TLSTricks.FragmentSleep, "50-200");
}

TEST(CoreOptions, WireguardConfigTextFillsTheRecordAfterTheDocument) {
  CoreOptions o = readOver(DefaultCoreOptions(), R"({"warp": {
      "wireguard-config": "{\"private-key\": \"PK\"}",
      "wireguardConfig": {"private-key": "old", "peer-public-key": "PUB",
                          "local-address-ipv4": "172.16.0.2"}},
    "warp2": {"wireguard-config": ""}})");
  EXPECT_EQ(o.Warp.WireguardConfig.PrivateKey, "PK");
  EXPECT_EQ(o.Warp.WireguardConfig.PeerPublicKey, "PUB");
  EXPECT_EQ(o.Warp.WireguardConfig.LocalAddressIPv4, "172.16.0.2");
  EXPECT_EQ(o.Warp2.WireguardConfig, WarpWireguardConfig{});
}

TEST(CoreOptions, AccountSitsUnderItsFieldName) {
  CoreOptions o = readOver(DefaultCoreOptions(), R"({"warp": {"account-id": "x"}})");
  EXPECT_EQ(o, DefaultCoreOptions());
  o = readOver(DefaultCoreOptions(),
               R"({"warp": {"Account": {"account-id": "x", "access-token": "t"}}})");
  EXPECT_EQ(o.Warp.Account, (WarpAccount{"x", "t"}));
}

TEST(CoreOptions, RulesReplaceTheWholeList) {
  CoreOptions base = DefaultCoreOptions();
  base.Rules = {named("a"), named("b")};
  CoreOptions o = readOver(base, R"({"rules": [{"list_order": 3, "enabled": true,
      "name": "ads", "outbound": 3, "rule_sets": ["geosite-category-ads-all"], "network": 2,
      "protocols": [2, 4], "domains": ["a.example"], "Port_Ranges": ["80-90"]}]})");
  ASSERT_EQ(o.Rules.size(), 1u);
  const Rule& r = o.Rules[0];
  EXPECT_EQ(r.ListOrder, 3u);
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.Name, "ads");
  EXPECT_EQ(r.Outbound, Outbound::block);
  EXPECT_EQ(r.Network, Network::udp);
  EXPECT_EQ(r.Protocols, (std::vector<Protocol>{Protocol::quic, Protocol::dns}));
  EXPECT_EQ(r.RuleSets, std::vector<std::string>{"geosite-category-ads-all"});
  EXPECT_EQ(r.PortRanges, std::vector<std::string>{"80-90"});
  EXPECT_EQ(r.Domains, std::vector<std::string>{"a.example"});
}

TEST(CoreOptions, EnumerationNameTables) {
  EXPECT_EQ(OutboundName(Outbound::direct_with_fragment), "direct_with_fragment");
  EXPECT_EQ(OutboundFromName("block"), Outbound::block);
  EXPECT_EQ(NetworkFromName("udp"), Network::udp);
  EXPECT_EQ(ProtocolName(Protocol::bittorrent), "bittorrent");
  EXPECT_EQ(ProtocolFromName("stun"), Protocol::stun);
  EXPECT_EQ(ProtocolFromName("ftp"), std::nullopt);
  EXPECT_EQ(ProtocolName(static_cast<Protocol>(9)), "");
}

TEST(CoreOptions, DecodingErrors) {
  struct Case {
    const char* doc;
    const char* fragment;  // part of the error text
  } cases[] = {
      {R"({"url-test-interval": "600"})", "url-test-interval"},
      {R"({"url-test-interval": 1.5})", "url-test-interval"},
      {R"({"url-test-interval": 9223372036854775808})", "url-test-interval"},
      {R"({"mixed-port": 70000})", "mixed-port"},
      {R"({"mixed-port": -1})", "mixed-port"},
      {R"({"mtu": 4294967296})", "mtu"},
      {R"({"block-ads": "yes"})", "block-ads"},
      {R"({"region": 1})", "region"},
      {R"({"mux": []})", "mux"},
      {R"({"mux": {"max-streams": 1.0}})", "mux.max-streams"},
      {R"({"rules": {}})", "rules"},
      {R"({"rules": [{"protocols": ["tls"]}]})", "rules[0].protocols[0]"},
      {R"({"warp": {"wireguard-config": "[1]"}})", "warp.wireguard-config"},
      {R"({"warp2": {"wireguard-config": "{oops"}})", "warp2.wireguard-config"},
      {R"({"warp": {"wireguard-config": "{\"private-key\": 5}"}})", "private-key"},
      {R"([])", "expected an object"},
      {R"("text")", "expected an object"},
      {R"({"a": )", "not valid JSON"},
  };
  for (const auto& c : cases) {
    CoreOptions o = DefaultCoreOptions();
    auto status = ReadCoreOptions(c.doc, o);
    ASSERT_FALSE(status) << c.doc;
    EXPECT_NE(status.error().message.find(c.fragment), std::string::npos)
        << c.doc << " -> " << status.error().message;
  }
}

TEST(CoreOptions, FirstErrorIsReturnedAfterTheRestIsDecoded) {
  CoreOptions o = DefaultCoreOptions();
  auto status = ReadCoreOptions(
      R"({"mixed-port": "x", "log-level": "error", "mtu": -5, "region": "cn",
          "warp": {"wireguard-config": "{\"private-key\": \"k\"}"}})",
      o);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message.find("mixed-port"), std::string::npos);
  EXPECT_EQ(o.MixedPort, 12334);
  EXPECT_EQ(o.LogLevel, "error");
  EXPECT_EQ(o.MTU, 9000u);
  EXPECT_EQ(o.Region, "cn");
  EXPECT_EQ(o.Warp.WireguardConfig.PrivateKey, "k");
}

}  // namespace
}  // namespace tarnwick::config
