// The tun entry's options: what the inbound refuses before it touches any device.
#include <gtest/gtest.h>

#include "engine/protocol/tun/tun_inbound.h"

namespace engine::protocol::tun {
namespace {

TEST(TunInboundOptions, RefusesWhatItCannotRunWithTheFieldNamed) {
  struct Case {
    nlohmann::json extra;
    std::string message;
  };
  std::vector<Case> cases = {
      {{{"address", nlohmann::json::array()}}, "address: at least one address is needed"},
      {{{"address", {"172.19.0.1"}}}, "address: "},
      {{{"stack", "kernel"}}, "stack: unknown stack \"kernel\""},
      {{{"include_uid", {1000}}}, "include_uid is not supported by this engine"},
      {{{"route_exclude_address_set", {"geoip-cn"}}},
       "route_exclude_address_set is not supported by this engine"},
  };
  BuildContext ctx;
  for (const auto& c : cases) {
    nlohmann::json entry = {{"type", "tun"}, {"tag", "t"}, {"address", {"172.19.0.1/30"}}};
    entry.update(c.extra);
    SCOPED_TRACE(entry.dump());
    try {
      makeInbound(entry, ctx);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  // Empty filter lists and every stack name are fine.
  for (const char* stack : {"system", "gvisor", "mixed"}) {
    nlohmann::json entry = {{"type", "tun"},       {"tag", "t"},
                            {"address", {"172.19.0.1/30", "fdfe::1/126"}},
                            {"stack", stack},       {"include_uid", nlohmann::json::array()}};
    EXPECT_NO_THROW(makeInbound(entry, ctx)) << stack;
  }
}

TEST(TunInboundOptions, OutboundsAreMarkedOnlyWhileATunInboundRoutes) {
  using nlohmann::json;
  json routed = json::array({{{"type", "tun"}, {"auto_route", true}}});
  json plain = json::array({{{"type", "tun"}}, {{"type", "mixed"}, {"auto_route", true}}});
  EXPECT_EQ(outboundRoutingMark(routed, json::object()), 0x2024u);
  json marked = json::parse(R"({"default_mark": 77})");
  EXPECT_EQ(outboundRoutingMark(routed, marked), 77u);
  EXPECT_EQ(outboundRoutingMark(plain, marked), 0u);
  EXPECT_EQ(outboundRoutingMark(json(), json()), 0u);
}

}  // namespace
}  // namespace engine::protocol::tun
