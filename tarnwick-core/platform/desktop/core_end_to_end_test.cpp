// The core library from end to end, as the app drives it: setup in a temporary directory, options,
// start with a profile whose selector holds a socks outbound to a local microsocks and a direct
// outbound, traffic through the mixed port, status totals, switching the path, URL tests, stop,
// and a new start that keeps the chosen member; and a profile of one server without groups,
// whose URL test measures that server.
// Runs in a child process because setup changes the current directory; every peer is on loopback.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/testing/peers.h"
#include "base/testing/test_paths.h"

namespace {

using base::testing::canConnect;
using base::testing::curl;
using base::testing::freePort;
using base::testing::waitFor;
using Json = nlohmann::json;

struct Lib {
  void* h = dlopen(::base::testing::built(VEX_CORE_LIBRARY), RTLD_NOW | RTLD_LOCAL);
  template <class F>
  F fn(const char* name) {
    return reinterpret_cast<F>(dlsym(h, name));
  }
  std::string take(char* s) {
    std::string out = s;
    fn<void (*)(char*)>("freeString")(s);
    return out;
  }
};

void scenario() {
  base::testing::TempDir dir;
  std::string body(64 * 1024, 'x');
  dir.write("site/hello.txt", body);
  base::testing::HttpServer http(dir.file("site"));
  base::testing::Microsocks socks;
  const uint16_t mixed = freePort(), dns = freePort(), api = freePort();

  Lib lib;
  ASSERT_NE(lib.h, nullptr) << dlerror();
  auto setup = lib.fn<char* (*)(const char*, const char*, const char*, int32_t, const char*,
                                const char*, int64_t, uint8_t)>("setup");
  auto change = lib.fn<char* (*)(const char*)>("changeCoreSettings");
  auto start = lib.fn<char* (*)(const char*, uint8_t)>("start");
  auto stop = lib.fn<char* (*)()>("stop");
  auto coreInfo = lib.fn<char* (*)()>("getCoreInfo");
  auto systemInfo = lib.fn<char* (*)()>("getSystemInfo");
  auto outbounds = lib.fn<char* (*)(uint8_t)>("getOutboundsInfo");
  auto select = lib.fn<char* (*)(const char*, const char*)>("selectOutbound");
  auto urlTest = lib.fn<char* (*)(const char*)>("urlTest");

  std::string work = dir.file("work");
  ASSERT_EQ(
      lib.take(setup(dir.path().c_str(), work.c_str(), dir.file("tmp").c_str(), 0, "", "", 0, 0)),
      "");
  Json options = {{"execute-config-as-is", true},
                  {"mixed-port", mixed},
                  {"local-dns-port", dns},
                  {"connection-test-url", http.url("/hello.txt")}};
  ASSERT_EQ(lib.take(change(options.dump().c_str())), "");

  Json profile = {
      {"log", {{"level", "warn"}}},
      {"outbounds",
       {{{"type", "selector"},
         {"tag", "select"},
         {"outbounds", {"socks-out", "direct"}},
         {"default", "socks-out"}},
        {{"type", "socks"},
         {"tag", "socks-out"},
         {"server", "127.0.0.1"},
         {"server_port", socks.port()}},
        {{"type", "direct"}, {"tag", "direct"}}}},
      // The region policy of the builder sends what no rule names direct: this rule keeps the
      // mixed inbound's traffic on the selector.
      {"route",
       {{"rules", {{{"inbound", {"mixed-in"}}, {"action", "route"}, {"outbound", "select"}}}},
        {"final", "select"}}},
      {"experimental",
       {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(api)}}}}}};
  dir.write("profile.json", profile.dump());
  ASSERT_EQ(lib.take(start(dir.file("profile.json").c_str(), 0)), "");
  EXPECT_EQ(lib.take(coreInfo()), R"({"data":{"core_state":2},"ok":true})");

  // The configuration handed to the engine is kept, readable by its owner alone.
  struct stat st {};
  ASSERT_EQ(stat((work + "/data/current-config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto fetch = [&] {
    return curl("-x socks5h://127.0.0.1:" + std::to_string(mixed) + " " + http.url("/hello.txt"));
  };
  auto totals = [&] {
    Json j = Json::parse(lib.take(systemInfo()));
    if (!j.value("ok", false)) return int64_t{-1};
    return j["data"].value("downlink_total", int64_t{0});
  };
  ASSERT_TRUE(waitFor([&] { return totals() >= 0; }));
  int64_t before = totals();
  auto viaSocks = fetch();
  ASSERT_EQ(viaSocks.status, 0);
  EXPECT_TRUE(viaSocks.out == body);
  EXPECT_TRUE(waitFor([&] { return totals() >= before + static_cast<int64_t>(body.size()); }));

  // Without microsocks the socks path fails; selecting direct brings the traffic back.
  socks.stop();
  EXPECT_FALSE(fetch().out == body) << lib.take(outbounds(1));
  EXPECT_EQ(lib.take(select("select", "direct")), R"({"data":{},"ok":true})");
  Json main = Json::parse(lib.take(outbounds(1)));
  EXPECT_EQ(main["data"]["items"][0]["selected"]["tag"], "direct");
  EXPECT_TRUE(fetch().out == body);

  EXPECT_EQ(lib.take(urlTest("select")), R"({"data":{},"ok":true})");
  Json all = Json::parse(lib.take(outbounds(0)));
  auto items = all["data"]["items"][0]["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["tag"], "socks-out");
  EXPECT_FALSE(items[0].contains("url_test_delay"));  // its peer is gone
  EXPECT_EQ(items[1]["tag"], "direct");
  EXPECT_TRUE(items[1].contains("url_test_time"));
  EXPECT_EQ(lib.take(select("select", "nope")),
            R"({"data":{"code":1,"message":"outbound not found in selector: select"},)"
            R"("error":"outbound not found in selector: select","ok":false})");

  ASSERT_EQ(lib.take(stop()), "");
  EXPECT_FALSE(canConnect(mixed));
  EXPECT_EQ(lib.take(coreInfo()), R"({"data":{},"ok":true})");

  // A new start keeps the member chosen before, not the group's default.
  ASSERT_EQ(lib.take(start(dir.file("profile.json").c_str(), 0)), "");
  std::string selected;
  EXPECT_TRUE(waitFor([&] {
    Json now = Json::parse(lib.take(outbounds(1)));
    if (!now.value("ok", false) || now["data"]["items"].empty()) return false;
    selected = now["data"]["items"][0]["selected"].value("tag", "");
    return !selected.empty();
  }));
  EXPECT_EQ(selected, "direct");
  EXPECT_TRUE(fetch().out == body);
  ASSERT_EQ(lib.take(stop()), "");
  EXPECT_EQ(lib.take(outbounds(1)), R"({"error":"core service is not started","ok":false})");
}

// A profile of one server and no group, as the app's delay test meets it: the URL test of
// "select" measures that server, whose delay the snapshot then shows, and traffic still goes
// through it.
void oneServerScenario() {
  base::testing::TempDir dir;
  dir.write("site/generate_204", "");
  ASSERT_EQ(
      base::testing::run("head -c 1048576 /dev/urandom > '" + dir.file("site/blob") + "'").status,
      0);
  base::testing::HttpServer http(dir.file("site"));
  base::testing::Microsocks socks;
  const uint16_t mixed = freePort(), dns = freePort();

  Lib lib;
  ASSERT_NE(lib.h, nullptr) << dlerror();
  auto setup = lib.fn<char* (*)(const char*, const char*, const char*, int32_t, const char*,
                                const char*, int64_t, uint8_t)>("setup");
  auto change = lib.fn<char* (*)(const char*)>("changeCoreSettings");
  auto start = lib.fn<char* (*)(const char*, uint8_t)>("start");
  auto stop = lib.fn<char* (*)()>("stop");
  auto outbounds = lib.fn<char* (*)(uint8_t)>("getOutboundsInfo");
  auto urlTest = lib.fn<char* (*)(const char*)>("urlTest");
  std::string work = dir.file("work");
  ASSERT_EQ(
      lib.take(setup(dir.path().c_str(), work.c_str(), dir.file("tmp").c_str(), 0, "", "", 0, 0)),
      "");
  Json options = {{"execute-config-as-is", true},
                  {"mixed-port", mixed},
                  {"local-dns-port", dns},
                  {"connection-test-url", http.url("/generate_204")}};
  ASSERT_EQ(lib.take(change(options.dump().c_str())), "");
  Json profile = {{"log", {{"level", "warn"}}},
                  {"outbounds",
                   {{{"type", "socks"},
                     {"tag", "Only Server"},
                     {"server", "127.0.0.1"},
                     {"server_port", socks.port()}}}}};
  dir.write("profile.json", profile.dump());
  ASSERT_EQ(lib.take(start(dir.file("profile.json").c_str(), 0)), "");

  EXPECT_EQ(lib.take(urlTest("select")), R"({"data":{},"ok":true})");
  Json all = Json::parse(lib.take(outbounds(0)));
  ASSERT_EQ(all["data"]["items"].size(), 1u) << all.dump();
  EXPECT_EQ(all["data"]["items"][0]["tag"], "select");
  auto items = all["data"]["items"][0]["items"];
  ASSERT_EQ(items.size(), 1u) << all.dump();
  EXPECT_EQ(items[0]["tag"], "Only Server");
  EXPECT_GT(items[0].value("url_test_delay", 0), 0) << all.dump();

  auto got =
      base::testing::run("curl -sS --noproxy '' -x socks5h://127.0.0.1:" + std::to_string(mixed) +
                         " -o '" + dir.file("got") + "' " + http.url("/blob"));
  ASSERT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(base::testing::sha256OfFile(dir.file("got")),
            base::testing::sha256OfFile(dir.file("site/blob")));
  ASSERT_EQ(lib.take(stop()), "");
}

void inChild(void (*body)()) {
  fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(CoreEndToEnd, ConnectsSwitchesTestsAndStops) { inChild(scenario); }

TEST(CoreEndToEnd, AOneServerProfileMeasuresItsServersDelay) { inChild(oneServerScenario); }

}  // namespace
