#include "app/features/connection/data/connection_helpers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/core/testing/scripted_resolver.h"
#include "base/testing/test_http_server.h"
#include "app/core/testing/test_support.h"
#include "app/singbox/outbound_inspection.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"
#include "base/testing/temp_dir.h"

namespace app::features::connection {
namespace {

namespace fs = std::filesystem;
using ::base::testing::TestHttpServer;
using ::base::testing::TestReply;
using core::testing::builtAssets;
using core::testing::readFile;
using core::testing::writeFile;
using nlohmann::json;

constexpr char kProfile[] = "11111111-2222-4333-8444-555555555555";

// Setup seeds the packaged files (and the legacy copy a profile in configs/ names); after a
// connect a mirror's valid file replaces one, while rows whose mirrors fail keep theirs.
TEST(RuleSetManagerRefresherTest, SeedsAtSetupAndRefreshesFromTheMirrors) {
  base::testing::TempDir dir;
  const fs::path work = dir.path() / "work";
  writeFile(work / "configs/p.json", R"({"route":{"rule_set":[{"path":"geoip-cn.srs"}]}})");
  TestHttpServer server;
  const std::string fresh = builtAssets().loadBytes("assets/core/rule-set/geosite-cn.srs");
  server.set("/ip-cdn/geoip-cn.srs", TestReply::ok(fresh));
  auto manager = std::make_shared<RuleSetManager>(
      ruleSetDefinitions({server.url("/ip-cdn/"), server.url("/ip-raw/"), server.url("/site-cdn/"),
                          server.url("/site-raw/")}),
      builtAssets());
  RuleSetManagerRefresher refresher(manager, builtAssets());

  auto seeded = refresher.seedLocal(work);
  ASSERT_TRUE(tk::runUntil([&] { return seeded.isReady(); }));
  EXPECT_NO_THROW(seeded.value());
  EXPECT_EQ(readFile(work / "rule-set/geoip-cn.srs"),
            builtAssets().loadBytes("assets/core/rule-set/geoip-cn.srs"));
  EXPECT_TRUE(fs::exists(work / "rule-set/country/geosite-cn.srs"));
  EXPECT_TRUE(fs::exists(work / "geoip-cn.srs"));

  auto refreshed = refresher.updateFromRemote(work);
  ASSERT_TRUE(tk::runUntil([&] { return refreshed.isReady(); }));
  EXPECT_EQ(readFile(work / "rule-set/geoip-cn.srs"), fresh);
  EXPECT_EQ(readFile(work / "rule-set/geosite-bilibili.srs"),
            builtAssets().loadBytes("assets/core/rule-set/geosite-bilibili.srs"));
}

TEST(RuleSetManagerRefresherTest, AFileErrorFailsTheSeedingInsteadOfThrowing) {
  base::testing::TempDir dir;
  writeFile(dir.path() / "work", "not a directory");
  RuleSetManagerRefresher refresher(
      std::make_shared<RuleSetManager>(ruleSetDefinitions({"http://127.0.0.1:9/", "", "", ""}),
                                       builtAssets()),
      builtAssets());
  tk::Future<void> seeded;
  ASSERT_NO_THROW(seeded = refresher.seedLocal(dir.path() / "work"));
  ASSERT_TRUE(tk::runUntil([&] { return seeded.isReady(); }));
  EXPECT_THROW(seeded.value(), std::exception);
}

// The repository may drop the source (a rebuilt repository) while a look-up waits; the resolver
// stays until the look-up ends and its answer still arrives.
TEST(RuntimeRegionResolverSourceTest, TheResolverOutlivesALookUpWhoseSourceIsGone) {
  base::testing::TempDir assets;
  base::testing::TempDir work;
  writeFile(assets.path() / "assets/core/geoip-cn.prefixes", "1.0.1.0/24\n");
  writeFile(work.path() / "configs" / (std::string(kProfile) + ".json"),
            R"({"outbounds":[{"tag":"node","type":"shadowsocks","server":"slow.example"}]})");
  TestHttpServer server;
  server.set("/doh1/resolve", TestReply::ok(R"({"Answer":[{"data":"1.0.1.7"}]})"));
  tk::VirtualClock clock;
  core::http_client::DioHttpClient client(std::chrono::seconds(15), "test-agent");
  core::assets::AssetBundle bundle(assets.path());
  core::utils::SrsGeoIpResolver cn(bundle);
  core::utils::LocalGeoIpResolver geoIp(bundle);

  auto hanging = std::make_shared<core::testing::ScriptedResolver>();
  hanging->hang = true;
  auto source = std::make_unique<RuntimeRegionResolverSource>(
      std::make_shared<RuntimeRegionResolver>(RuntimeRegionResolver::Dependencies{
          .client = client,
          .paths = profile::ProfilePathResolver(work.path()),
          .hostResolver = hanging,
          .cnPrefixes = cn,
          .geoIp = geoIp,
          .services = {{server.url("/doh1"), server.url("/doh2"), server.url("/doh3")},
                       {server.url("/info1"), server.url("/info2")}},
          .clock = clock,
          .logger = core::logger::Logger::named("ConnectionRepositoryImpl")}));
  auto region = source->resolveProfileRegion(kProfile);
  tk::drainMainLoop();
  source.reset();
  clock.advance(RuntimeRegionResolver::kSystemResolverLimit);
  ASSERT_TRUE(tk::runUntil([&] { return region.isReady(); }));
  EXPECT_EQ(region.value(), "cn");
}

TEST(ProfileOutboundInspectorTest, TheSelectedServerWithItsAddressAndTls) {
  const ProfileOutboundInspector inspector;
  const auto selected = inspector.selectedOutbound(json::parse(R"({"outbounds":[
      {"tag":"select","type":"selector","default":"b","outbounds":["a","b"]},
      {"tag":"a","type":"vmess","server":"a.example","server_port":1},
      {"tag":"b","type":"trojan","server":"b.example","server_port":"443",
       "tls":{"enabled":true,"server_name":"sni.example"}}]})"));
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->tag, "b");
  EXPECT_TRUE(selected->tlsEnabled);
  EXPECT_EQ(selected->endpoint, "b.example");
  EXPECT_EQ(selected->port, 443);
  EXPECT_EQ(selected->tlsServerName, "sni.example");

  const auto plain = inspector.selectedOutbound(
      json::parse(R"({"outbounds":[{"tag":"n","type":"ss","server":" 1.2.3.4 "}]})"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->tlsEnabled);
  EXPECT_EQ(plain->endpoint, "1.2.3.4");
  EXPECT_EQ(plain->port, std::nullopt);

  EXPECT_EQ(inspector.selectedOutbound(json::parse(R"({"outbounds":[]})")), std::nullopt);
  EXPECT_EQ(inspector.selectedOutbound(json::parse(R"({"dns":{}})")), std::nullopt);
  EXPECT_THROW(inspector.selectedOutbound(json::parse(R"({"outbounds":[{"tag":1}]})")),
               singbox::OutboundInspectionError);
}

}  // namespace
}  // namespace app::features::connection
