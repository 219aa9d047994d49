// The tun entry's options: what the inbound and the instance refuse before any device is touched.
#include <gtest/gtest.h>

#include "engine/box.h"
#include "engine/protocol/tun/tun_inbound.h"
#include "engine/testing/box_config.h"

namespace engine::protocol::tun {
namespace {

TEST(TunInboundOptions, RefusesWhatItCannotRunWithTheFieldNamed) {
  struct Case {
    nlohmann::json extra;
    std::string message;
    bool byInstance = false;  // refused by the instance's check of the members the kind runs
  };
  // What the inbound itself refuses, and the filters it does not apply (they would capture
  // traffic the configuration keeps out of the tunnel), which the instance refuses by name.
  std::vector<Case> cases = {
      {{{"address", nlohmann::json::array()}}, "address: at least one address is needed"},
      {{{"address", {"172.19.0.1"}}}, "address: "},
      {{{"stack", "kernel"}}, "stack: unknown stack \"kernel\""},
      {{{"include_uid", {1000}}}, "inbounds[0] (t): not supported: include_uid", true},
      {{{"route_exclude_address_set", {"geoip-cn"}}},
       "inbounds[0] (t): not supported: route_exclude_address_set",
       true},
  };
  BuildContext ctx;
  for (const auto& c : cases) {
    nlohmann::json entry = {{"type", "tun"}, {"tag", "t"}, {"address", {"172.19.0.1/30"}}};
    entry.update(c.extra);
    SCOPED_TRACE(entry.dump());
    try {
      if (c.byInstance)
        Box::create(engine::testing::configFrom({{"inbounds", {entry}}}));
      else
        makeInbound(engine::testing::inboundFrom(entry), ctx);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  // Empty filter lists and every stack name are fine.
  for (const char* stack : {"system", "gvisor", "mixed"}) {
    nlohmann::json entry = {{"type", "tun"},
                            {"tag", "t"},
                            {"address", {"172.19.0.1/30", "fdfe::1/126"}},
                            {"stack", stack},
                            {"include_uid", nlohmann::json::array()}};
    EXPECT_NO_THROW(makeInbound(engine::testing::inboundFrom(entry), ctx)) << stack;
  }
}

TEST(TunInboundOptions, OutboundsAreMarkedOnlyWhileATunInboundRoutes) {
  using engine::testing::inboundFrom;
  std::vector<option::Inbound> routed = {inboundFrom({{"type", "tun"}, {"auto_route", true}})};
  std::vector<option::Inbound> plain = {inboundFrom({{"type", "tun"}}),
                                        inboundFrom({{"type", "mixed"}, {"listen_port", 1}})};
  EXPECT_EQ(outboundRoutingMark(routed, {}), 0x2024u);
  option::RouteOptions marked;
  marked.defaultMark = 77;
  EXPECT_EQ(outboundRoutingMark(routed, marked), 77u);
  EXPECT_EQ(outboundRoutingMark(plain, marked), 0u);
  EXPECT_EQ(outboundRoutingMark({}, {}), 0u);
}

}  // namespace
}  // namespace engine::protocol::tun
