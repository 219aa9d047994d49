#include "app/features/connection/data/runtime_region.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/core/testing/scripted_resolver.h"
#include "base/testing/test_http_server.h"
#include "app/core/testing/test_support.h"
#include "app/singbox/outbound_inspection.h"
#include "base/testing/test_paths.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"
#include "base/testing/temp_dir.h"

namespace app::features::connection {
namespace {

namespace fs = std::filesystem;
using ::base::testing::TestHttpServer;
using ::base::testing::TestReply;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr char kRegionProfile[] = "11111111-2222-4333-8444-555555555555";

void writeRegionFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(OutboundInspectionTest, FindsTheServerTheProfileUsesFirst) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      // "select" with a default: the default's server, though others are listed first.
      {R"([{"tag":"select","type":"selector","default":"b","outbounds":["a","b"]},
           {"tag":"a","type":"vmess"},{"tag":"b","type":"trojan"}])",
       "b"},
      // "select" without default whose first member is the url-test group "auto".
      {R"([{"tag":"select","type":"selector","outbounds":["auto","a"]},
           {"tag":"auto","type":"URLTest","outbounds":["c","b"]},{"tag":"a"},{"tag":"b"},
           {"tag":"c"}])",
       "c"},
      // No "select" or "auto": the first outbound in file order that resolves to one.
      {R"([{"tag":"g","type":"selector","outbounds":["missing"]},{"tag":" x ","type":"ss"}])", "x"},
      // A cycle of defaults ends at the repeated tag; the group without members is its own leaf.
      {R"([{"tag":"select","type":"selector","default":"auto","outbounds":["n"]},
           {"tag":"auto","type":"urltest","default":"select"},{"tag":"n","type":"ss"}])",
       "auto"},
      {R"([{"tag":""},7,{"tag":"direct","type":"direct"}])", "direct"},
      {R"([])", std::nullopt},
  };
  for (auto [outbounds, server] : cases) {
    const auto parsed =
        singbox::ProfileOutbounds::fromConfig(json{{"outbounds", json::parse(outbounds)}});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(singbox::findSelectedServer(*parsed), server) << outbounds;
  }
  EXPECT_FALSE(singbox::ProfileOutbounds::fromConfig(json{{"outbounds", json::object()}}));
  EXPECT_THROW(singbox::ProfileOutbounds::fromConfig(json::parse(R"({"outbounds":[{"tag":3}]})")),
               singbox::OutboundInspectionError);
}

// The form that takes the document gives what the copying one gives, and the copy leaves it whole.
TEST(OutboundInspectionTest, TakingTheDocumentGivesTheSameOutbounds) {
  const json config = json::parse(
      R"({"outbounds":[{"tag":" a ","type":"shadowsocks","server":"192.0.2.1"},{"type":"direct"},)"
      R"({"tag":"b","type":"selector","outbounds":["a"]},{"tag":"a","type":"vless"},"x"]})");
  const json kept = config;
  const auto copied = singbox::ProfileOutbounds::fromConfig(config);
  json given = config;
  const auto taken = singbox::ProfileOutbounds::fromConfig(std::move(given));
  ASSERT_TRUE(copied && taken);
  ASSERT_EQ(copied->byTag.size(), taken->byTag.size());
  for (const auto& [tag, outbound] : copied->byTag) EXPECT_EQ(*outbound, *taken->find(tag)) << tag;
  EXPECT_EQ(copied->order, taken->order);
  EXPECT_EQ(taken->order, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(config, kept);
}

TEST(OutboundInspectionTest, ReadsEndpointPortAndTls) {
  const json ob = json::parse(
      R"({"tag":"n","type":"vless","server_port":"443","tls":{"enabled":"TRUE","server_name":" sni "}})");
  EXPECT_EQ(singbox::extractOutboundPort(&ob), 443);
  EXPECT_EQ(singbox::extractTlsServerName(&ob), "sni");
  EXPECT_TRUE(singbox::isTlsEnabledOutbound(&ob));
  const json wg = json::parse(R"({"peers":[{"address":" "},{"endpoint":"1.2.3.4:51820"}]})");
  EXPECT_EQ(singbox::extractOutboundEndpoint(&wg), "1.2.3.4:51820");
  EXPECT_EQ(singbox::extractOutboundEndpoint(nullptr), std::nullopt);
  const json off = json::parse(R"({"tls":{"enabled":"no"},"port":8})");
  EXPECT_FALSE(singbox::isTlsEnabledOutbound(&off));
  EXPECT_EQ(singbox::extractOutboundPort(&off), 8);

  const std::pair<const char*, std::optional<std::string>> hosts[] = {
      {"example.com:443", "example.com"},
      {"tcp://example.com:8443", "example.com"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {" 1.2.3.4:80 ", "1.2.3.4"},
      {"example.com", "example.com"},
      {"  ", std::nullopt},
  };
  for (auto [endpoint, host] : hosts)
    EXPECT_EQ(singbox::normalizeLookupHost(endpoint), host) << endpoint;
}

TEST(RuntimeRegionRulesTest, CountryCodesInAnswers) {
  EXPECT_EQ(RuntimeRegionResolver::lookupCountryCode(json::parse(
                R"({"country":{"iso_code":" "},"registered_country":{"iso_code":"cn"}})")),
            "CN");
  EXPECT_EQ(RuntimeRegionResolver::extractCountryCodeFromRemoteLookup(
                json::parse(R"({"country_code":"USA","countryCode":"de"})")),
            "DE");
  EXPECT_EQ(RuntimeRegionResolver::extractCountryCodeFromRemoteLookup(
                json::parse(R"({"country":{"iso_code":"jp"}})")),
            "JP");
}

using core::testing::ScriptedResolver;

class RuntimeRegionTest : public ::testing::Test {
 protected:
  RuntimeRegionTest() {
    writeRegionFile(assets_ / "assets/core/geoip-cn.prefixes", "# China\n1.0.1.0/24\n240e::/20\n");
  }
  void writeProfile(const std::string& server) {
    writeRegionFile(
        work_ / "configs" / (std::string(kRegionProfile) + ".json"),
        json{{"outbounds",
              json::array({json{{"tag", "select"}, {"type", "selector"}, {"outbounds", {"node"}}},
                           json{{"tag", "node"},
                                {"type", "shadowsocks"},
                                {"server", server},
                                {"server_port", 8388}}})}}
            .dump());
  }
  ordered_json derive(ordered_json options, std::optional<tk::Duration> limit = std::nullopt) {
    auto f = region_.deriveRuntimeRegion(std::move(options), kRegionProfile, limit);
    EXPECT_TRUE(tk::runUntil([&] { return f.isReady(); }));
    return f.value();
  }
  bool logged(const std::string& line) const {
    const auto texts = logs_->texts();
    return std::find(texts.begin(), texts.end(), line) != texts.end();
  }

  base::testing::TempDir assets_;
  base::testing::TempDir work_;
  TestHttpServer server_;
  tk::VirtualClock clock_;
  core::http_client::DioHttpClient client_{std::chrono::seconds(15), "test-agent"};
  core::assets::AssetBundle bundle_{assets_.path()};
  core::utils::SrsGeoIpResolver cn_{bundle_};
  core::utils::LocalGeoIpResolver geoIp_{bundle_};
  std::shared_ptr<ScriptedResolver> dns_ = std::make_shared<ScriptedResolver>();
  std::shared_ptr<core::testing::RecordingPrinter> logs_ = core::testing::recordLogs();
  RuntimeRegionResolver region_{
      {.client = client_,
       .paths = profile::ProfilePathResolver(work_.path()),
       .hostResolver = dns_,
       .cnPrefixes = cn_,
       .geoIp = geoIp_,
       .services = {{server_.url("/doh1"), server_.url("/doh2"), server_.url("/doh3")},
                    {server_.url("/info1"), server_.url("/info2")}},
       .clock = clock_,
       .logger = core::logger::Logger::named("ConnectionRepositoryImpl")}};
};

TEST_F(RuntimeRegionTest, AServerInTheChinaListIsCnAndIsCached) {
  writeProfile("cn.example:8388");
  dns_->answer = std::vector<std::string>{"10.0.0.9", "1.0.1.7"};
  const ordered_json options = {{"region", "other"}, {"block-ads", false}};
  const ordered_json derived = derive(options);
  EXPECT_EQ(derived["region"], "cn");
  EXPECT_EQ(derived["block-ads"], false);
  EXPECT_TRUE(
      logged("[I] ConnectionRepositoryImpl: overriding runtime region from [other] to [cn] "
             "based on selected outbound node"));
  EXPECT_EQ(derive(options)["region"], "cn");
  EXPECT_EQ(dns_->asked.size(), 1u);
  EXPECT_TRUE(
      logged("[D] ConnectionRepositoryImpl: using cached runtime region [cn] for outbound "
             "[node] endpoint [cn.example:8388]"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RuntimeRegionTest, APrivateServerOrAMissingProfileKeepsTheRegion) {
  const ordered_json options = {{"region", "ir"}};
  EXPECT_EQ(derive(options), options);
  writeProfile("192.168.1.1:8388");
  EXPECT_EQ(derive(options), options);
  writeProfile("fake.example");
  dns_->answer = std::vector<std::string>{"198.18.0.5"};
  for (const char* path : {"/doh1/resolve", "/doh2/resolve", "/doh3/dns-query"}) {
    server_.set(path, TestReply::ok(R"({"Answer":[{"data":"198.18.0.6"}]})"));
  }
  EXPECT_EQ(derive(options), options);
  EXPECT_TRUE(server_.requests("/info1/198.18.0.6/json").empty());
}

TEST_F(RuntimeRegionTest, FallsBackToResolversOverHttpsAndRemoteCountryServices) {
  writeProfile("far.example:443");
  server_.set("/doh1/resolve", TestReply::ok("not json"));
  server_.set("/doh2/resolve", TestReply::ok(R"({"Answer":[{"data":"10.1.1.1"}]})"));
  server_.set("/doh3/dns-query", TestReply::ok(R"({"Answer":[{"data":"203.0.113.9"}]})"));
  server_.set("/info1/203.0.113.9/json", TestReply::ok("{broken"));
  server_.set("/info2/203.0.113.9", TestReply::ok(R"({"country":"us"})"));
  EXPECT_EQ(derive({{"region", "cn"}})["region"], "other");
  const auto doh = server_.requests("/doh3/dns-query");
  ASSERT_EQ(doh.size(), 1u);
  EXPECT_EQ(doh[0].target, "/doh3/dns-query?name=far.example&type=A");
  EXPECT_EQ(doh[0].header("accept"), "application/dns-json");
  EXPECT_FALSE(server_.requests("/doh1/resolve")[0].header("accept") == "application/dns-json");
}

TEST_F(RuntimeRegionTest, TheLocalDatabaseDecidesBeforeTheRemoteServices) {
  fs::create_directories(assets_ / "assets/core");
  fs::copy_file(::base::testing::binaryDir() + "/data/assets/core/geoip.db",
                assets_ / "assets/core/geoip.db");
  writeProfile("114.114.114.114");
  EXPECT_EQ(derive({{"region", "other"}})["region"], "cn");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RuntimeRegionTest, AnUnknownCountryKeepsTheRegionAndIsTriedAgain) {
  writeProfile("203.0.113.9");
  server_.set("/info1/203.0.113.9/json", TestReply{404, {}, "{}"});
  server_.set("/info2/203.0.113.9", TestReply{404, {}, "[]"});
  const ordered_json options = {{"region", "ru"}};
  EXPECT_EQ(derive(options), options);
  EXPECT_TRUE(
      logged("[W] ConnectionRepositoryImpl: runtime region lookup unresolved for outbound "
             "[node] endpoint [203.0.113.9] -> [203.0.113.9]; preserving configured region"));
  EXPECT_EQ(derive(options), options);
  EXPECT_EQ(server_.requests("/info1/203.0.113.9/json").size(), 2u);
}

TEST_F(RuntimeRegionTest, ALookupBeyondTheLimitKeepsTheRegion) {
  writeProfile("slow.example");
  dns_->hang = true;  // and no other look-up starts before the limit
  const ordered_json options = {{"region", "other"}};
  auto f = region_.deriveRuntimeRegion(options, kRegionProfile, std::chrono::seconds(1));
  tk::drainMainLoop();
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(tk::runUntil([&] { return f.isReady(); }));
  EXPECT_EQ(f.value(), options);
}

}  // namespace
}  // namespace app::features::connection
