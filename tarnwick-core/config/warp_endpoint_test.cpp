#include "tarnwick-core/config/warp_endpoint.h"

#include <gtest/gtest.h>

#include "engine/option/codec.h"
#include "tarnwick-core/config/build_settings.h"
#include "tarnwick-core/config/test_support.h"

namespace tarnwick::config {
namespace {

using Json = EngineConfig;

WarpWireguardConfig account(const std::string& clientId) {
  return {"cHJpdmF0ZQ==", "172.16.0.2", "2606:4700:110:8a36::2", "cHVibGlj", clientId};
}

Json generate(const WarpWireguardConfig& wg, const std::string& host, std::uint16_t port) {
  auto out = GenerateWarpSingbox(wg, host, port, "noise", "1-2", "3-4", "m");
  EXPECT_TRUE(out.has_value()) << out.error().message;
  return out ? engine::option::encodeOutbound(*out) : Json();
}

TEST(GenerateWarpSingbox, BuildsTheWireGuardOutbound) {
  Json out = generate(account("AQID"), "188.114.96.1", 4500);
  EXPECT_EQ(out, Json::parse(R"({"type":"wireguard","tag":"WARP","name":"WARP",
      "address":["172.16.0.2/24","2606:4700:110:8a36::2/128"],"private_key":"cHJpdmF0ZQ==",
      "peers":[{"address":"188.114.96.1","port":4500,"public_key":"cHVibGlj",
                "reserved":[1,2,3]}],"mtu":1330})"));
  EXPECT_TRUE(testing::passesEngineCheck(Json{{"outbounds", {out}}}));
}

TEST(GenerateWarpSingbox, EndpointHost) {
  for (const char* host : {"", "auto", "auto4", "auto6"}) {
    EXPECT_EQ(generate(account(""), host, 2408)["peers"][0]["address"], kWarpDefaultEndpoint)
        << host;
  }
  EXPECT_EQ(generate(account(""), "auto7", 2408)["peers"][0]["address"], "auto7");
  EXPECT_EQ(generate(account(""), "engage.example", 2408)["peers"][0]["address"], "engage.example");
  // Port 0 cannot be reached: the service's own port stands in.
  EXPECT_EQ(generate(account(""), "", 0)["peers"][0]["port"], kWarpDefaultPort);
}

TEST(GenerateWarpSingbox, ReservedBytesFromTheClientId) {
  struct Case {
    const char* clientId;
    Json reserved;
  } cases[] = {
      {"AQID", {1, 2, 3}}, {"AQIDBA==", {1, 2, 3}}, {"AQI=", {0, 0, 0}},  // two bytes only
      {"", {0, 0, 0}},     {"AQID!!!!", {1, 2, 3}},  // the group before the bad one counts
      {"!QID", {0, 0, 0}}, {"/v8A", {254, 255, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(generate(account(c.clientId), "", 1)["peers"][0]["reserved"], c.reserved)
        << c.clientId;
  }
}

TEST(GenerateWarpSingbox, LocalAddressesMustFormPrefixes) {
  struct Case {
    const char* v4;
    const char* v6;
  } cases[] = {{"172.16.0.2", ""},
               {"", "fd00::2"},
               {"172.16.0.300", "fd00::2"},
               {"172.16.0.2", "172.16.0.3"},
               {"172.16.0.2/24", "fd00::2"}};
  for (const auto& c : cases) {
    WarpWireguardConfig wg = account("");
    wg.LocalAddressIPv4 = c.v4;
    wg.LocalAddressIPv6 = c.v6;
    auto out = GenerateWarpSingbox(wg, "", 1, "", "", "", "");
    ASSERT_FALSE(out) << c.v4 << " " << c.v6;
    EXPECT_NE(out.error().message.find("invalid address prefix"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwick::config
