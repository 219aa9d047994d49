// The layers agree over the option space: the core options document with each member changed
// alone from its defaults, on the full-configuration and the legacy path, with profiles shaped like
// real ones (DNS servers of several kinds and DNS rules, rule sets, selector and URL-test groups,
// shadowsocks/vmess/trojan/vless/wireguard servers, the Clash API and the cache file, and a Clash
// YAML subscription). For each, the real core in a private network namespace takes the options,
// starts the profile and stops, and the configuration it wrote to data/current-config.json is the
// one the engine runs: the engine builds it, and its groups are the groups the core reports.
//
// Options that capture traffic on a TUN device start only where the process may open one (root and
// /dev/net/tun); elsewhere their built configuration goes through the engine's build, which checks
// every member, without starting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/box.h"
#include "engine/option/codec.h"
#include "engine/testing/peers.h"
#include "tarnwick-core/testing/core_library.h"

namespace tarnwick {
namespace {

using engine::testing::canConnect;
using engine::testing::freePort;
using OJson = nlohmann::ordered_json;

const char* kWgPrivate = "Fac6mPGNuXrA4yeWfcwXV6Sivd5Oca0blCCS8nSROEo=";
const char* kWgPublic = "9S4QLuG4AZjPJFaxIYCnHIiL0lJSpnAxxFKM/vwZZiM=";
const char* kUuid = "b224ed75-fc6d-4402-a80d-6eba69fd5fe0";

// A profile of the kind subscriptions hand out: every server on a loopback port nobody listens on.
OJson richProfile(uint16_t unused, uint16_t api) {
  const OJson peer = unused;
  return OJson::parse(R"({
    "log": {"level": "warn"},
    "dns": {
      "servers": [
        {"type": "udp", "tag": "dns-direct", "server": "127.0.0.1", "server_port": )" +
                      peer.dump() + R"(},
        {"type": "tcp", "tag": "dns-tcp", "server": "127.0.0.1", "detour": "select"},
        {"type": "tls", "tag": "dns-remote", "server": "127.0.0.1", "detour": "select"},
        {"type": "https", "tag": "dns-doh", "server": "127.0.0.1", "path": "/dns-query", "detour": "select"},
        {"type": "local", "tag": "local"},
        {"type": "fakeip", "tag": "fake", "inet4_range": "198.18.0.0/15"}
      ],
      "rules": [
        {"domain_suffix": ["fake.test"], "server": "fake"},
        {"rule_set": ["geosite-cn"], "server": "dns-direct"}
      ],
      "final": "dns-remote",
      "strategy": "prefer_ipv4"
    },
    "inbounds": [
      {"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"], "auto_route": true, "stack": "system"},
      {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 2080}
    ],
    "outbounds": [
      {"type": "selector", "tag": "select", "outbounds": ["auto", "ss", "vmess-ws", "trojan", "vless", "wg", "direct"],
       "default": "auto"},
      {"type": "urltest", "tag": "auto", "outbounds": ["ss", "vmess-ws", "trojan", "vless"],
       "url": "http://127.0.0.1:)" +
                      peer.dump() + R"(/generate_204", "interval": "10m"},
      {"type": "shadowsocks", "tag": "ss", "server": "127.0.0.1", "server_port": )" +
                      peer.dump() + R"(,
       "method": "aes-128-gcm", "password": "pw"},
      {"type": "vmess", "tag": "vmess-ws", "server": "127.0.0.1", "server_port": )" +
                      peer.dump() + R"(,
       "uuid": ")" + kUuid +
                      R"(", "security": "auto", "transport": {"type": "ws", "path": "/ws"}},
      {"type": "trojan", "tag": "trojan", "server": "localhost", "server_port": )" +
                      peer.dump() + R"(,
       "password": "pw", "tls": {"enabled": true}},
      {"type": "vless", "tag": "vless", "server": "127.0.0.1", "server_port": )" +
                      peer.dump() + R"(,
       "uuid": ")" + kUuid +
                      R"(", "tls": {"enabled": true, "server_name": "vless.test"}},
      {"type": "direct", "tag": "direct"},
      {"type": "block", "tag": "block"}
    ],
    "endpoints": [
      {"type": "wireguard", "tag": "wg", "address": ["10.0.0.2/32"], "private_key": ")" +
                      kWgPrivate + R"(",
       "peers": [{"address": "127.0.0.1", "port": )" +
                      peer.dump() + R"(, "public_key": ")" + kWgPublic + R"(",
                  "allowed_ips": ["0.0.0.0/0"]}]}
    ],
    "route": {
      "rule_set": [
        {"type": "remote", "tag": "geosite-cn", "format": "binary",
         "url": "https://127.0.0.1/rules/geosite-cn.srs", "download_detour": "select"},
        {"type": "inline", "tag": "ads", "rules": [{"domain_suffix": ["ads.test"]}]}
      ],
      "rules": [
        {"action": "sniff"},
        {"protocol": "dns", "action": "hijack-dns"},
        {"rule_set": ["ads"], "outbound": "block"},
        {"rule_set": ["geosite-cn"], "outbound": "direct"},
        {"ip_is_private": true, "outbound": "direct"}
      ],
      "final": "select"
    },
    "experimental": {
      "clash_api": {"external_controller": "127.0.0.1:)" +
                      std::to_string(api) + R"("},
      "cache_file": {"enabled": true, "path": "cache.db"}
    }
  })");
}

// The smallest profile with a DNS server: the one every default start used to refuse.
OJson minimalProfile() {
  return OJson::parse(
      R"({"dns": {"servers": [{"type": "udp", "tag": "dns-direct", "server": "127.0.0.1"}]},
                          "outbounds": [{"type": "direct", "tag": "direct"}], "route": {"rules": []}})");
}

// A Clash subscription with a proxy of a kind nothing converts.
std::string clashProfile(uint16_t unused) {
  const std::string p = std::to_string(unused);
  return "mixed-port: 7890\nproxies:\n"
         "  - {name: ss1, type: ss, server: 127.0.0.1, port: " +
         p +
         ", cipher: aes-128-gcm, password: pw}\n"
         "  - {name: vm1, type: vmess, server: 127.0.0.1, port: " +
         p + ", uuid: " + kUuid +
         ", alterId: 0, cipher: auto, network: ws, ws-opts: {path: /ws}}\n"
         "  - {name: tj1, type: trojan, server: 127.0.0.1, port: " +
         p +
         ", password: pw, sni: tj.test}\n"
         "  - {name: sn1, type: snell, server: 127.0.0.1, port: " +
         p +
         ", psk: x}\n"
         "proxy-groups:\n  - {name: PROXY, type: select, proxies: [ss1, vm1, tj1]}\nrules:\n  - "
         "MATCH,PROXY\n";
}

struct Variant {
  std::string name;
  OJson change;  // laid over the base document
  bool tun = false;
};

// Every member of the options document changed alone from its default.
std::vector<Variant> optionVariants() {
  std::vector<Variant> v;
  for (const char* flag :
       {"enable-full-config", "block-ads", "use-xray-core-when-possible", "enable-ntp",
        "independent-dns-cache", "enable-fake-dns", "enable-dns-routing", "bypass-lan",
        "allow-connection-from-lan", "block-quic"})
    v.push_back({std::string(flag), {{flag, true}}});
  for (const char* flag : {"enable-clash-api", "strict-route", "resolve-destination"})
    v.push_back({std::string(flag) + " off", {{flag, false}}});
  v.push_back({"set-system-proxy", {{"set-system-proxy", true}}});
  for (const char* level : {"trace", "debug", "info", "error", "fatal", "panic"})
    v.push_back({std::string("log-level ") + level, {{"log-level", level}}});
  for (const char* key : {"ipv6-mode", "remote-dns-domain-strategy", "direct-dns-domain-strategy"})
    for (const char* s : {"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"})
      v.push_back({std::string(key) + " " + s, {{key, s}}});
  for (const char* key : {"remote-dns-address", "direct-dns-address"})
    for (const char* address : {"127.0.0.1", "udp://127.0.0.1", "tcp://127.0.0.1",
                                "tls://127.0.0.1", "https://127.0.0.1/dns-query", "local"})
      v.push_back({std::string(key) + " " + address, {{key, address}}});
  for (const char* region : {"cn", "ru", "ir", "other"})
    v.push_back({std::string("region ") + region, {{"region", region}}});
  for (const char* protocol : {"h2mux", "smux", "yamux"})
    v.push_back(
        {std::string("mux ") + protocol, {{"mux", {{"enable", true}, {"protocol", protocol}}}}});
  v.push_back({"mux without padding",
               {{"mux", {{"enable", true}, {"padding", false}, {"max-streams", 4}}}}});
  v.push_back({"tls fragment", {{"tls-tricks", {{"enable-fragment", true}}}}});
  v.push_back({"tls mixed sni case", {{"tls-tricks", {{"mixed-sni-case", true}}}}});
  v.push_back({"tls padding", {{"tls-tricks", {{"enable-padding", true}}}}});
  v.push_back({"url-test-interval", {{"url-test-interval", 60}}});
  v.push_back({"mtu", {{"mtu", 1500}}});
  for (const char* stack : {"system", "gvisor", "mixed"})
    v.push_back(
        {std::string("tun ") + stack, {{"enable-tun", true}, {"tun-implementation", stack}}, true});
  v.push_back({"tun service", {{"enable-tun-service", true}}, true});
  return v;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The group tags, with their members, of a getOutboundsInfo answer.
std::vector<std::string> reportedGroups(const std::string& answer) {
  std::vector<std::string> out;
  const auto j = nlohmann::json::parse(answer);
  if (!j.value("ok", false)) return {"not answered: " + answer};
  if (!j["data"].contains("items")) return out;  // an empty list is left out
  for (const auto& g : j["data"]["items"]) {
    std::string line = g.value("tag", "") + ":";
    for (const auto& m : g["items"]) line += " " + m.value("tag", "");
    out.push_back(line);
  }
  return out;
}

// The same for an engine instance built from a configuration text (the groups with members).
std::vector<std::string> builtGroups(const engine::Box& box, const OJson& config) {
  std::vector<std::string> out;
  for (const auto& o : config.value("outbounds", OJson::array())) {
    const std::string type = o.value("type", "");
    if ((type != "selector" && type != "urltest") || !box.outbound(o.value("tag", ""))) continue;
    std::string line = o.value("tag", "") + ":";
    for (const auto& m : o["outbounds"])
      if (box.outbound(m.get<std::string>())) line += " " + m.get<std::string>();
    out.push_back(line);
  }
  return out;
}

// What the engine makes of a written configuration: the build error, or "" with `groups` filled.
std::string engineBuild(const std::string& text, std::vector<std::string>* groups) {
  auto decoded = engine::option::decodeOptions(text);
  if (!decoded) return "decode: " + decoded.error().message;
  try {
    auto box = engine::Box::create(*decoded);
    if (groups) *groups = builtGroups(*box, OJson::parse(text));
    box->close();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

bool tunAvailable() { return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0; }

void optionSpaceScenario(bool full) {
  ASSERT_TRUE(testing::enterPrivateNetwork());
  engine::testing::TempDir dir;
  const std::string work = dir.file("work");
  testing::CoreLibrary core;
  ASSERT_TRUE(core.loaded()) << dlerror();
  ASSERT_EQ(core.setup(dir.path().string(), work, dir.file("tmp")), "");

  const uint16_t mixed = freePort(), dns = freePort(), api = freePort(), unused = freePort();
  const uint16_t profileApi = freePort();
  OJson rich = richProfile(unused, profileApi);
  rich["inbounds"][1]["listen_port"] = freePort();
  dir.write("rich.json", rich.dump());
  dir.write("minimal.json", minimalProfile().dump());
  dir.write("clash.yaml", clashProfile(unused));
  const OJson base = {{"mixed-port", mixed},
                      {"local-dns-port", dns},
                      {"clash-api-port", api},
                      {"log-file", dir.file("box.log")},
                      {"connection-test-url", "http://127.0.0.1:" + std::to_string(unused) + "/"}};

  // The legacy conversion of the Clash file is what the full path starts, as a stored profile.
  ASSERT_EQ(core.changeCoreSettings(OJson{{"execute-config-as-is", false}}.dump()), "");
  // (The core reads the second path and writes the first.)
  const std::string converted = core.parseConfig(dir.file("clash.json"), dir.file("clash.yaml"));
  ASSERT_TRUE(nlohmann::json::parse(converted).value("ok", false)) << converted;

  // Every option runs with the rich profile on the full path and with the subscription on the
  // legacy one; every shape runs with the defaults, and on the legacy path also with
  // "enable-full-config", the one option that changes what the conversion keeps of it.
  struct Profile {
    std::string name, path;
    bool full, legacy;  // run on the full-configuration path, on the legacy path
    bool everyOptionFull, everyOptionLegacy;  // with every option there, not the defaults alone
  };
  const Profile profiles[] = {
      {"rich", dir.file("rich.json"), true, true, true, false},
      {"minimal", dir.file("minimal.json"), true, true, false, false},
      {"clash", dir.file("clash.yaml"), false, true, false, true},
      {"clash converted", dir.file("clash.json"), true, true, false, false}};
  const bool canTun = tunAvailable();
  int started = 0, checkedOnly = 0;
  std::vector<Variant> variants{{"defaults", OJson::object()}};
  for (auto& v : optionVariants()) variants.push_back(std::move(v));
  for (const auto& variant : variants) {
    OJson options = base;
    options.update(variant.change, true);
    options["execute-config-as-is"] = full;
    for (const auto& profile : profiles) {
      if (!(full ? profile.full : profile.legacy)) continue;
      const bool everyOption = full ? profile.everyOptionFull : profile.everyOptionLegacy;
      if (!everyOption && variant.name != "defaults" &&
          (full || variant.name != "enable-full-config"))
        continue;
      SCOPED_TRACE((full ? "full path, " : "legacy path, ") + profile.name + ", " + variant.name);
      ASSERT_EQ(core.changeCoreSettings(options.dump()), "");
      // On the legacy path "enable-full-config" keeps the rich profile's own TUN inbound.
      const bool tun =
          variant.tun || (!full && profile.name == "rich" && variant.name == "enable-full-config");
      if (tun && !canTun) {
        // Up to the engine's build: the configuration the core would start.
        const auto answer = nlohmann::json::parse(core.generateConfig(profile.path));
        ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
        const auto& data = answer.at("data");
        EXPECT_EQ(engineBuild(data.is_string() ? data.get<std::string>() : data.dump(), nullptr),
                  "");
        ++checkedOnly;
        continue;
      }
      const std::string result = core.start(profile.path);
      EXPECT_EQ(result, "");
      if (!result.empty()) continue;
      ++started;
      const std::string written = readText(work + "/data/current-config.json");
      std::vector<std::string> groups;
      EXPECT_EQ(engineBuild(written, &groups), "");
      EXPECT_EQ(reportedGroups(core.outbounds(false)), groups);
      if (!tun) {
        EXPECT_TRUE(canConnect(mixed));
      }
      EXPECT_EQ(core.stop(), "");
    }
  }
  std::printf("option space (%s path): %d starts, %d checked up to the engine's build\n",
              full ? "full" : "legacy", started, checkedOnly);
}

// One case per path, so the two run side by side.
TEST(CoreOptionSpace, EveryOptionAloneStartsRealProfilesOnTheFullPath) {
  if (auto why = testing::privateNetworkUnavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::runInChild([] { optionSpaceScenario(true); });
}

TEST(CoreOptionSpace, EveryOptionAloneStartsRealProfilesOnTheLegacyPath) {
  if (auto why = testing::privateNetworkUnavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::runInChild([] { optionSpaceScenario(false); });
}

}  // namespace
}  // namespace tarnwick
