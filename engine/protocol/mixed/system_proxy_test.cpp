#include "engine/protocol/mixed/system_proxy.h"

#include <map>

#include <gtest/gtest.h>

#include "engine/box.h"
#include "engine/testing/box_config.h"
#include "engine/testing/peers.h"

namespace engine::protocol::mixed {
namespace {

class FakeStore final : public adapter::ProxySettingsStore {
 public:
  std::map<std::string, std::string> strings;
  std::map<std::string, int> ints;
  bool failWrites = false;
  std::string getString(const std::string& s, const std::string& k) override { return strings[s + "/" + k]; }
  void setString(const std::string& s, const std::string& k, const std::string& v) override {
    if (failWrites && k == "mode") throw std::runtime_error("read-only");
    strings[s + "/" + k] = v;
  }
  int getInt(const std::string& s, const std::string& k) override { return ints[s + "/" + k]; }
  void setInt(const std::string& s, const std::string& k, int v) override { ints[s + "/" + k] = v; }
};

TEST(SystemProxy, SwitchesWhileTheMixedInboundRunsAndRestoresOnClose) {
  auto store = std::make_shared<FakeStore>();
  store->strings["org.gnome.system.proxy/mode"] = "auto";
  store->strings["org.gnome.system.proxy.http/host"] = "corp-proxy";
  store->ints["org.gnome.system.proxy.http/port"] = 3128;
  uint16_t port = testing::freePort();
  BoxOptions o;
  o.systemProxy = store;
  const nlohmann::json oConfig = {{"log", {{"disabled", true}}},
              {"inbounds",
               {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", port},
                 {"set_system_proxy", true}}}}};
  auto box = Box::create(engine::testing::configFrom(oConfig), o);
  box->start();
  EXPECT_EQ(store->strings["org.gnome.system.proxy/mode"], "manual");
  for (const char* kind : {"http", "https", "socks"}) {
    std::string schema = std::string("org.gnome.system.proxy.") + kind;
    EXPECT_EQ(store->strings[schema + "/host"], "127.0.0.1") << kind;
    EXPECT_EQ(store->ints[schema + "/port"], port) << kind;
  }
  box->close();
  EXPECT_EQ(store->strings["org.gnome.system.proxy/mode"], "auto");
  EXPECT_EQ(store->strings["org.gnome.system.proxy.http/host"], "corp-proxy");
  EXPECT_EQ(store->ints["org.gnome.system.proxy.http/port"], 3128);
  EXPECT_EQ(store->strings["org.gnome.system.proxy.socks/host"], "");
}

TEST(SystemProxy, AFailedSwitchPutsBackWhatItWrote) {
  auto store = std::make_shared<FakeStore>();
  store->strings["org.gnome.system.proxy.https/host"] = "old";
  store->failWrites = true;
  SystemProxy p(store);
  EXPECT_THROW(p.enable("127.0.0.1", 2080), std::runtime_error);
  EXPECT_FALSE(p.enabled());
  EXPECT_EQ(store->strings["org.gnome.system.proxy.https/host"], "old");
}

}  // namespace
}  // namespace engine::protocol::mixed
