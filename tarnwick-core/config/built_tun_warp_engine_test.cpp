// What the core builds for TUN mode and WARP is runnable by the engine: every member its TUN
// inbound and its WARP outbound carry is one the engine runs, so an instance builds from them
// (it is not started: no device is made, nothing is dialled).
#include <gtest/gtest.h>

#include <functional>

#include "base/testing/temp_dir.h"
#include "engine/box.h"
#include "engine/protocol/wireguard/noise.h"
#include "engine/testing/box_config.h"
#include "tarnwick-core/config/legacy_builder.h"
#include "tarnwick-core/config/test_support.h"

namespace tarnwick::config {
namespace {

TEST(BuiltTunAndWarp, EveryMemberTheBuilderEmitsIsRunByTheEngine) {
  namespace wg = engine::protocol::wireguard;
  const std::string privateKey = wg::keyText(wg::generatePrivateKey());
  const std::string peerKey = wg::keyText(wg::publicKeyOf(wg::generatePrivateKey()));
  auto warp = [&](const char* mode) {
    return [&, mode](CoreOptions& o) {
      o.Warp.EnableWarp = true;
      o.Warp.Mode = mode;
      o.Warp.WireguardConfig = {privateKey, "172.16.0.2", "2606:4700:110:8a36::2", peerKey, "AQID"};
      o.Warp.CleanIP = "127.0.0.1";
      o.Warp.CleanPort = 2408;
    };
  };
  const std::pair<const char*, std::function<void(CoreOptions&)>> cases[] = {
      {"every TUN option",
       [](CoreOptions& o) {
         o.MTU = 1400;
         o.StrictRoute = true;
         o.TUNStack = "gvisor";
         o.ResolveDestination = true;
         o.IPv6Mode = DomainStrategy::PreferIPv4;
       }},
      {"IPv6 only",
       [](CoreOptions& o) {
         o.ResolveDestination = true;
         o.IPv6Mode = DomainStrategy::IPv6Only;
       }},
      {"warp over proxy", warp("warp_over_proxy")},
      {"proxy over warp", warp("proxy_over_warp")},
  };
  base::testing::TempDir dir;
  for (const auto& [name, set] : cases) {
    SCOPED_TRACE(name);
    CoreOptions o = DefaultCoreOptions();
    o.EnableTun = true;
    o.EnableClashApi = false;
    o.LogFile = dir.file("box.log");
    o.RemoteDnsAddress = "udp://127.0.0.1";
    o.DirectDnsAddress = "udp://127.0.0.1";
    o.ConnectionTestUrl = "http://127.0.0.1:1/";
    set(o);
    EngineConfig input = {{"outbounds", {{{"type", "direct"}, {"tag", "A"}}}}};
    auto built = GenerateRuntimeOptions(o, testing::typed(input));
    ASSERT_TRUE(built.has_value()) << built.error().message;
    const EngineConfig document = testing::document(*built);
    try {
      engine::Box::create(engine::testing::configFrom(nlohmann::json::parse(document.dump())))
          ->close();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << document.dump(2);
    }
  }
}

}  // namespace
}  // namespace tarnwick::config
