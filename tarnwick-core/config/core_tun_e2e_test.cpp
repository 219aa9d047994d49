// The configuration the core builds with "enable-tun" run by the engine in a client namespace:
// the namespace's plain curl, UDP datagrams and DNS queries are carried by its TUN inbound (the
// queries hijacked to the engine's DNS servers), and closing the instance leaves no device, rule
// or route of it behind.
#include <gtest/gtest.h>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/testing/box_config.h"
#include "engine/route/connection_tracker.h"
#include "engine/testing/tun_namespace.h"
#include "tarnwick-core/config/legacy_builder.h"
#include "tarnwick-core/config/test_support.h"

namespace tarnwick::config {
namespace {

using base::testing::run;

class CoreTunEndToEnd : public ::testing::Test, protected engine::testing::TunNamespaces {
 protected:
  void SetUp() override {
    if (auto why = unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(create());
  }
  void TearDown() override { destroy(); }
};

TEST_F(CoreTunEndToEnd, BuiltConfigurationCapturesTheNamespacesTraffic) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict route" : "plain");
    CoreOptions o = DefaultCoreOptions();
    o.EnableTun = true;
    o.StrictRoute = strict;
    o.EnableClashApi = false;
    o.LogFile = dir_ + "/box.log";
    // The plain run's device has an IPv6 address too, the strict one refuses IPv6 instead.
    o.IPv6Mode = strict ? DomainStrategy::IPv4Only : DomainStrategy::AsIs;
    o.RemoteDnsAddress = "udp://10.79.0.1";
    o.DirectDnsAddress = "udp://10.79.0.1";
    EngineConfig input = {{"outbounds", {{{"type", "direct"}, {"tag", "A"}}}}};
    auto built = GenerateRuntimeOptions(o, testing::typed(input));
    ASSERT_TRUE(built.has_value()) << built.error().message;
    ASSERT_TRUE(testing::passesEngineCheck(*built));

    std::shared_ptr<engine::Box> box;
    inClientNamespace([&] {
      engine::BoxOptions bo;
      const nlohmann::json boConfig = nlohmann::json::parse(testing::document(*built).dump());
      box = engine::Box::create(engine::testing::configFrom(boConfig), std::move(bo));
      box->start();
    });
    auto got = run(inClient_ + "curl -sS --noproxy '*' --max-time 20 -o " + dir_ +
                   "/got -w '%{http_code}' http://10.79.0.1:8090/blob");
    EXPECT_EQ(got.out, "200");
    EXPECT_EQ(run("cmp " + dir_ + "/blob " + dir_ + "/got").status, 0);
    EXPECT_GE(box->tracker().downloadTotal(), 2000000u);  // the download crossed the engine
    EXPECT_EQ(run(inClient_ + "python3 " + dir_ + "/udp.py").out, "ping-0\nping-1\nping-2\n");
    // A query to any address's port 53 reaches the engine's DNS router, which asks its server.
    EXPECT_EQ(run(inClient_ + "python3 " + dir_ + "/dns.py web.test 10.79.5.5").out, "10.79.0.1\n");
    inClientNamespace([&] { box->close(); });
    EXPECT_EQ(leftovers(""), "");
  }
}

}  // namespace
}  // namespace tarnwick::config
