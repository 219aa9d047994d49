// Rules on the program behind a connection for the TUN inbound, in namespaces the test makes:
// in the client namespace a program's download goes direct and a copy of it under another name
// goes through a proxy server (an instance of the engine in the server namespace), both whole
// (compared by hash); only the copy's bytes pass the server.
#include <gtest/gtest.h>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/route/connection_tracker.h"
#include "engine/testing/box_config.h"
#include "engine/testing/tun_namespace.h"

namespace engine::protocol::tun {
namespace {

using base::testing::run;

class TunProcessNamespace : public ::testing::Test, protected testing::TunNamespaces {
 protected:
  void SetUp() override {
    if (auto why = unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(create());
  }
  void TearDown() override { destroy(); }
};

TEST_F(TunProcessNamespace, OneProgramGoesDirectAndAnotherThroughTheServer) {
  const std::string copy = dir_ + "/fetch-through";
  ASSERT_EQ(run("cp \"$(command -v curl)\" " + copy).status, 0);
  const uint16_t serverPort = base::testing::freePort();
  std::shared_ptr<Box> server;
  testing::inNetworkNamespace(server_, [&] {
    server = Box::create(
        engine::testing::configFrom({{"log", {{"level", "warn"}}},
                                     {"inbounds",
                                      {{{"type", "mixed"},
                                        {"tag", "in"},
                                        {"listen", "10.79.0.1"},
                                        {"listen_port", serverPort}}}},
                                     {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}}));
    server->start();
  });
  for (const char* stack : {"gvisor", "system"}) {
    SCOPED_TRACE(stack);
    const nlohmann::json config = {
        {"log", {{"level", "warn"}}},
        {"inbounds",
         {{{"type", "tun"},
           {"tag", "tun-in"},
           {"interface_name", device_},
           {"address", {"172.19.0.1/28"}},
           {"auto_route", true},
           {"stack", stack}}}},
        {"outbounds",
         {{{"type", "direct"}, {"tag", "direct"}},
          {{"type", "socks"},
           {"tag", "server"},
           {"server", "10.79.0.1"},
           {"server_port", serverPort}}}},
        {"route",
         {{"rules", {{{"process_name", "fetch-through"}, {"outbound", "server"}}}},
          {"final", "direct"}}}};
    std::shared_ptr<Box> box;
    inClientNamespace([&] {
      box = Box::create(engine::testing::configFrom(config));
      box->start();
    });
    struct Program {
      std::string command;
      bool throughServer;
    } programs[] = {{"curl", false}, {copy, true}};
    for (const auto& p : programs) {
      SCOPED_TRACE(p.command);
      const uint64_t before = server->tracker().downloadTotal();
      auto got = run(inClient_ + p.command + " -sS --noproxy '*' --max-time 30 -o " + dir_ +
                     "/got -w '%{http_code}' http://10.79.0.1:8090/blob");
      EXPECT_EQ(got.out, "200");
      EXPECT_EQ(base::testing::sha256OfFile(dir_ + "/got"),
                base::testing::sha256OfFile(dir_ + "/blob"));
      const uint64_t passed = server->tracker().downloadTotal() - before;
      if (p.throughServer) {
        EXPECT_GE(passed, 2000000u);
      } else {
        EXPECT_EQ(passed, 0u);
      }
    }
    inClientNamespace([&] { box->close(); });
  }
  testing::inNetworkNamespace(server_, [&] { server->close(); });
}

}  // namespace
}  // namespace engine::protocol::tun
