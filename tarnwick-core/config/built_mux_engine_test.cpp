// The core's "mux" option as the legacy builder applies it, and what the engine does with the
// result: the servers that can carry a multiplexed session and set no "multiplex" of their own
// get one from the option, the rest are left as they are; the whole built configuration passes
// the engine's check and builds an instance, and the built server entry, run by an engine instance,
// carries traffic through one session of the mux test server.
#include <gtest/gtest.h>

#include "engine/protocol/testing/mixed_box.h"
#include "engine/testing/mux_test_server.h"
#include "engine/testing/vless_test_server.h"
#include "engine/transport/testing/test_peers.h"
#include "tarnwick-core/config/legacy_builder.h"
#include "tarnwick-core/config/test_support.h"

namespace tarnwick::config {
namespace {

namespace asio = boost::asio;

constexpr const char* kUuid = "2b7e4f19-8c3a-4d62-b5e0-91f3a6c8d274";

const EngineConfig* outboundTagged(const EngineConfig& config, const std::string& tag) {
  for (const auto& o : config["outbounds"])
    if (o.value("tag", "") == tag) return &o;
  return nullptr;
}

struct MuxCase {
  const char* name;
  std::function<void(MuxOptions&)> set;
  nlohmann::json expected;  // the "multiplex" the servers get
};

class BuiltMux : public ::testing::TestWithParam<MuxCase> {};

TEST_P(BuiltMux, ReachesTheServersThatCanCarryItAndRunsInTheEngine) {
  const MuxCase& c = GetParam();
  asio::io_context io;
  base::testing::TempDir dir;
  engine::testkit::MuxTestServer mux(io);
  engine::testkit::VlessTestServer vless(
      io, kUuid,
      [&mux](const engine::testkit::VlessRequest& r,
             engine::adapter::Stream& s) -> asio::awaitable<void> {
        if (engine::testkit::MuxTestServer::isSessionDestination(r.destination))
          co_await mux.serve(s);
      });
  uint16_t echo = engine::testkit::startTcpEcho(io);

  CoreOptions o = DefaultCoreOptions();
  o.Mux.Enable = true;
  c.set(o.Mux);
  o.EnableClashApi = false;
  o.LogFile = dir.file("box.log");
  o.RemoteDnsAddress = "udp://127.0.0.1";
  o.DirectDnsAddress = "udp://127.0.0.1";
  o.ConnectionTestUrl = "http://127.0.0.1:1/";
  const nlohmann::json tls = {{"enabled", true}, {"server_name", "mux.vexlane.test"}};
  EngineConfig input = {
      {"outbounds",
       {{{"type", "vless"},
         {"tag", "V"},
         {"server", "127.0.0.1"},
         {"server_port", vless.port()},
         {"uuid", kUuid}},
        {{"type", "shadowsocks"},
         {"tag", "S"},
         {"server", "127.0.0.1"},
         {"server_port", 8388},
         {"method", "aes-128-gcm"},
         {"password", "pw"}},
        {{"type", "vless"},
         {"tag", "F"},
         {"server", "127.0.0.1"},
         {"server_port", 443},
         {"uuid", kUuid},
         {"flow", "xtls-rprx-vision"},
         {"tls", tls}},
        {{"type", "vmess"},
         {"tag", "O"},
         {"server", "127.0.0.1"},
         {"server_port", 443},
         {"uuid", kUuid},
         {"multiplex", {{"enabled", false}, {"protocol", "yamux"}}}},
        {{"type", "http"}, {"tag", "H"}, {"server", "127.0.0.1"}, {"server_port", 8080}}}}};
  auto typedBuilt = GenerateRuntimeOptions(o, testing::typed(input));
  ASSERT_TRUE(typedBuilt.has_value()) << typedBuilt.error().message;
  ASSERT_TRUE(testing::passesEngineCheck(*typedBuilt));
  const auto built = std::make_optional(testing::document(*typedBuilt));

  for (const char* tag : {"V", "S"}) {
    const auto* entry = outboundTagged(*built, tag);
    ASSERT_NE(entry, nullptr) << tag;
    EXPECT_EQ(nlohmann::json::parse(entry->at("multiplex").dump()), c.expected) << tag;
  }
  EXPECT_FALSE(outboundTagged(*built, "F")->contains("multiplex")) << "a flow needs its own TCP";
  EXPECT_FALSE(outboundTagged(*built, "H")->contains("multiplex"));
  // A multiplex of the server's own is kept; one with every member at its default is none.
  EXPECT_EQ(outboundTagged(*built, "O")->at("multiplex").dump(), R"({"protocol":"yamux"})");
  // The whole configuration builds an instance (not started: nothing is dialled).
  try {
    engine::Box::create(engine::testing::configFrom(nlohmann::json::parse(built->dump())))->close();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }

  // The built entry as the engine runs it: several connections, one session.
  engine::testkit::MixedInstance instance(
      io, nlohmann::json::parse(outboundTagged(*built, "V")->dump()), dir.file("engine.log"),
      "warn", 1);
  for (unsigned i = 0; i < 3; ++i) {
    std::string payload = engine::testkit::randomText(150000 + i * 1000, 40 + i);
    std::string echoed = engine::testkit::tcpEchoThrough(io, instance.client(),
                                                         engine::testkit::loopback(echo), payload);
    EXPECT_EQ(engine::testkit::sha256Hex(echoed), engine::testkit::sha256Hex(payload));
  }
  EXPECT_EQ(mux.seen().sessions, 1);
  EXPECT_EQ(mux.seen().protocol, c.expected["protocol"].get<std::string>());
  EXPECT_EQ(mux.seen().paddedSessions, c.expected.value("padding", false) ? 1 : 0);
}

const MuxCase kCases[] = {
    {"Defaults",
     [](MuxOptions&) {},
     {{"enabled", true}, {"protocol", "h2mux"}, {"max_streams", 8}, {"padding", true}}},
    {"SmuxUnpadded",
     [](MuxOptions& m) {
       m.Protocol = "smux";
       m.MaxStreams = 4;
       m.Padding = false;
     },
     {{"enabled", true}, {"protocol", "smux"}, {"max_streams", 4}}},
};

INSTANTIATE_TEST_SUITE_P(Options, BuiltMux, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::config
