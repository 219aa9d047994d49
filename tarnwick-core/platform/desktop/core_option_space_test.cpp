// The layers agree over the option space: the core options document with each member changed
// alone from its defaults (the WARP members each varied over working WARP settings), on the
// full-configuration and the legacy path, with profiles shaped like real ones (DNS servers of
// several kinds and DNS rules, rule sets, selector and URL-test groups,
// shadowsocks/vmess/trojan/vless/wireguard servers, the Clash API and the cache file, and a Clash
// YAML subscription). For each, the real core in a private network namespace takes the options,
// starts the profile and stops, and the configuration it wrote to data/current-config.json is the
// one the engine runs: the engine builds it, and its groups are the groups the core reports.
// Each start also carries traffic: a random payload from a web server in the namespace arrives
// whole (SHA-256) through the core's mixed inbound, and the address the web server saw it come
// from proves the path: the shadowsocks server the profile chooses (a real ss-server whose own
// connections leave from an address of their own), the WARP tunnel (a real WireGuard peer,
// wireguard-go), or, for a profile without any server, no server at all.
//
// Options that capture traffic on a TUN device start only where the process may open one (root and
// /dev/net/tun); elsewhere their built configuration goes through the engine's build, which checks
// every member, without starting. Where they start, their traffic is checked through the mixed
// inbound (the TUN device's own path is the TUN end-to-end tests' subject).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/crypto/hash.h"
#include "engine/option/codec.h"
#include "engine/protocol/wireguard/noise.h"
#include "tarnwick-core/testing/core_library.h"

namespace tarnwick {
namespace {

using base::testing::canConnect;
using base::testing::freePort;
using OJson = nlohmann::ordered_json;

const char* kWgPrivate = "Fac6mPGNuXrA4yeWfcwXV6Sivd5Oca0blCCS8nSROEo=";
const char* kWgPublic = "9S4QLuG4AZjPJFaxIYCnHIiL0lJSpnAxxFKM/vwZZiM=";
const char* kUuid = "b224ed75-fc6d-4402-a80d-6eba69fd5fe0";

// Addresses the scenario adds to loopback in its namespace. The web server answers on the two
// sites; the shadowsocks server listens on its own address and makes its connections from another,
// so the web server tells a request the server carried from one that came another way.
const char* kFullSite = "203.0.113.7";   // sent to the chosen server by the rich profile's rules
const char* kLegacySite = "10.10.34.7";  // the service's range: the built routes send it there
const char* kServerAddress = "198.51.100.9";
const char* kServerSource = "192.0.2.50";
// The WARP tunnel's own address: what the web server sees of traffic that left through WARP.
const char* kWarpAddress = "172.16.0.2";
// The WARP service's own port, which a WARP outbound without a clean port dials: the peer's port.
const uint16_t kWarpPort = 2408;

// The one shadowsocks server every profile's chosen server points at.
struct OptionSpaceServer {
  uint16_t port;
  std::string password;
};

// A profile of the kind subscriptions hand out: its shadowsocks server is the real one, every other
// server on a loopback port nobody listens on; its rules send kFullSite to its selector.
OJson richProfile(uint16_t unused, uint16_t api, const OptionSpaceServer& ss) {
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
      {"type": "shadowsocks", "tag": "ss", "server": ")" +
                      kServerAddress + R"(", "server_port": )" + std::to_string(ss.port) + R"(,
       "method": "aes-128-gcm", "password": ")" +
                      ss.password + R"("},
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
        {"ip_cidr": [")" +
                      std::string(kFullSite) + R"(/32"], "outbound": "select"},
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

// A Clash subscription with a proxy of a kind nothing converts; its first proxy is the real server.
std::string clashProfile(uint16_t unused, const OptionSpaceServer& ss) {
  const std::string p = std::to_string(unused);
  return "mixed-port: 7890\nproxies:\n"
         "  - {name: ss1, type: ss, server: " +
         std::string(kServerAddress) + ", port: " + std::to_string(ss.port) +
         ", cipher: aes-128-gcm, password: " + ss.password +
         "}\n"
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
  // What the legacy build makes of the WARP options: the mode of the WARP outbound it adds, or ""
  // for none (the full path runs the profile as it is and reads no WARP option).
  std::string warp = "";
  // Part of the legacy start's error; "" when it starts.
  std::string refused = "";
  bool onFullPath = true;  // also run on the full path
  // The legacy build gives the servers "multiplex" (the "mux" option). The profiles' server,
  // ss-server, runs no multiplexed sessions: such a case is proven up to its start and the
  // member the build wrote; sessions carry traffic in the BuiltMux test, to a server that has them.
  bool multiplexed = false;
};

// The WARP options pointed at the WireGuard peer the scenario runs on loopback.
OJson warpOptionsFor(const std::string& mode, const std::string& privateKey,
                     const std::string& peerKey) {
  return {{"enable", true},
          {"mode", mode},
          {"wireguardConfig",
           {{"private-key", privateKey},
            {"local-address-ipv4", kWarpAddress},
            {"local-address-ipv6", "fd01:5ca1::2"},
            {"peer-public-key", peerKey},
            {"client-id", "AAAA"}}},  // reserved bytes 0, 0, 0: what a plain WireGuard peer takes
          {"clean-ip", "127.0.0.1"},
          {"clean-port", kWarpPort}};
}

// The WARP options, each varied over a working WARP setting (a WARP outbound carries nothing
// without an account's keys, so those are there in each).
std::vector<Variant> warpVariants(const std::string& privateKey, const std::string& peerKey) {
  auto with = [&](const std::string& mode, const OJson& change) {
    OJson w = warpOptionsFor(mode, privateKey, peerKey);
    w.update(change, true);
    return OJson{{"warp", w}};
  };
  std::vector<Variant> v;
  for (const char* mode : {"proxy_over_warp", "warp_over_proxy"})
    v.push_back({std::string("warp ") + mode, with(mode, OJson::object()), false, mode});
  // The WireGuard settings as the JSON text the app stores.
  OJson text = with("warp_over_proxy", OJson::object());
  text["warp"]["wireguard-config"] = text["warp"]["wireguardConfig"].dump();
  text["warp"].erase("wireguardConfig");
  v.push_back({"warp wireguard-config text", text, false, "warp_over_proxy"});
  // The noise settings: the built outbound has no member for them, the tunnel runs without.
  v.push_back({"warp noise",
               with("warp_over_proxy", {{"noise", "1-3"},
                                        {"noise-size", "10-30"},
                                        {"noise-delay", "10-30"},
                                        {"noise-mode", "m4"}}),
               false, "warp_over_proxy"});
  // Another clean address: the peer listens on every address of the namespace.
  v.push_back({"warp clean-ip", with("proxy_over_warp", {{"clean-ip", kServerAddress}}), false,
               "proxy_over_warp"});
  // No clean port: the service's own port, where the peer listens.
  v.push_back({"warp clean-port 0", with("warp_over_proxy", {{"clean-port", 0}}), false,
               "warp_over_proxy"});
  // Switched on without a mode: nothing is added, traffic takes the chosen server.
  v.push_back({"warp without mode", with("", OJson::object())});
  // Switched on before an account gave keys: refused with the reason, not started without WARP.
  v.push_back({"warp without keys",
               {{"warp", {{"enable", true}, {"mode", "warp_over_proxy"}}}},
               false,
               "",
               "failed to generate warp config"});
  // The account and the id alone, and the second WARP slot, which the build does not read.
  v.push_back(
      {"warp account",
       {{"warp",
         {{"id", "warp-1"}, {"Account", {{"account-id", "acc"}, {"access-token", "token"}}}}}}});
  v.push_back({"warp2", {{"warp2", warpOptionsFor("warp_over_proxy", privateKey, peerKey)}}});
  // The full path reads no WARP option: the two modes show that there, the rest run on the legacy
  // path alone.
  for (std::size_t i = 2; i < v.size(); ++i) v[i].onFullPath = false;
  return v;
}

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
  for (const char* protocol : {"h2mux", "smux", "yamux"}) {
    v.push_back(
        {std::string("mux ") + protocol, {{"mux", {{"enable", true}, {"protocol", protocol}}}}});
    v.back().multiplexed = true;
  }
  v.push_back({"mux without padding",
               {{"mux", {{"enable", true}, {"padding", false}, {"max-streams", 4}}}}});
  v.back().multiplexed = true;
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

using base::testing::Process;
using base::testing::run;
using base::testing::waitFor;

// The peers of one scenario, in its namespace, for all of its cases: a web server with one random
// payload on both sites, the shadowsocks server (TCP and UDP) on its own address, and, where the
// process may make a WireGuard device, a WireGuard peer on the WARP port that hands what it
// receives to this namespace's own addresses.
class OptionSpacePeers {
 public:
  explicit OptionSpacePeers(base::testing::TempDir& dir) : dir_(dir) {
    // Each command forks this sanitized process, which costs far more than the command: few here.
    if (run(std::string("ip addr add ") + kFullSite + "/32 dev lo && ip addr add " + kLegacySite +
            "/32 dev lo && ip addr add " + kServerAddress + "/32 dev lo && ip addr add " +
            kServerSource + "/32 dev lo")
            .status != 0)
      ADD_FAILURE() << "cannot add the addresses";
    std::filesystem::create_directories(dir.file("site"));
    payload_.resize(262144);
    std::ifstream("/dev/urandom", std::ios::binary).read(payload_.data(), payload_.size());
    std::ofstream(dir.file("site/blob"), std::ios::binary).write(payload_.data(), payload_.size());
    want_ = hashOf(payload_);
    sitePort_ = freePort();
    site_ = std::make_unique<Process>(
        std::vector<std::string>{"python3", "-u", "-m", "http.server", "--bind", "0.0.0.0",
                                 "--directory", dir.file("site"), std::to_string(sitePort_)},
        dir.file("site.log"));
    server_ = {freePort(), "option-space-" + std::to_string(getpid())};
    ss_ = std::make_unique<Process>(std::vector<std::string>{
        "ss-server", "-s", kServerAddress, "-p", std::to_string(server_.port), "-k",
        server_.password, "-m", "aes-128-gcm", "-u", "-b", kServerSource});
    namespace wg = engine::protocol::wireguard;
    const auto own = wg::generatePrivateKey(), peer = wg::generatePrivateKey();
    privateKey_ = wg::keyText(own);
    peerKey_ = wg::keyText(wg::publicKeyOf(peer));
    if (tunAvailable() && base::testing::programExists("wireguard-go")) {
      // wireguard-go's control socket is named after the device in one folder for all namespaces.
      device_ = "wgos" + std::to_string(getpid() % 100000);
      dir.write("wg.key", wg::keyText(peer) + "\n");
      wireguard_ =
          std::make_unique<Process>(std::vector<std::string>{"wireguard-go", "-f", device_});
    }
    if (!waitFor([&] { return reachable(kServerAddress, server_.port); }) ||
        !waitFor([&] { return reachable(kLegacySite, sitePort_); }, std::chrono::seconds(30)))
      ADD_FAILURE() << "peers did not start";
    if (device_.empty()) return;
    const std::string socket = "/var/run/wireguard/" + device_ + ".sock";
    if (!waitFor([&] { return std::filesystem::exists(socket); }) ||
        run("wg set " + device_ + " listen-port " + std::to_string(kWarpPort) + " private-key '" +
            dir.file("wg.key") + "' peer " + wg::keyText(wg::publicKeyOf(own)) + " allowed-ips " +
            kWarpAddress + "/32 && ip addr add 172.16.0.1/24 dev " + device_ + " && ip link set " +
            device_ + " up")
                .status != 0) {
      ADD_FAILURE() << "the WireGuard peer did not start";
      device_.clear();
    }
  }

  const OptionSpaceServer& server() const { return server_; }
  bool warp() const { return !device_.empty(); }
  const std::string& privateKey() const { return privateKey_; }
  const std::string& peerKey() const { return peerKey_; }

  // One download of the payload from `site` through the mixed inbound: the address the web server
  // saw the request come from, or why there is none. The request is made here, not by a program
  // the test starts: forking this sanitized process costs more than the download.
  std::string fetch(uint16_t mixed, const std::string& site) {
    const std::string path = "/blob?n=" + std::to_string(++fetches_);
    const std::string host = site + ":" + std::to_string(sitePort_);
    std::string reply;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), mixed}, ec);
    if (ec) return "no mixed inbound: " + ec.message();
    const std::string request = "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host +
                                "\r\nConnection: close\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(request), ec);
    bool done = false;
    boost::asio::async_read(s, boost::asio::dynamic_buffer(reply),
                            [&](boost::system::error_code e, std::size_t) {
                              ec = e;
                              done = true;
                            });
    io.run_for(std::chrono::seconds(20));
    if (!done) return "download timed out";
    if (ec != boost::asio::error::eof) return "download failed: " + ec.message();
    const auto body = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.0 200 ", 0) != 0 || body == std::string::npos)
      return "download failed: " + reply.substr(0, reply.find('\r'));
    if (hashOf(std::string_view(reply).substr(body + 4)) != want_) return "payload differs";
    // http.server writes its line for a request before the reply's body.
    const std::string log = readText(dir_.file("site.log"));
    const auto at = log.find("\"GET " + path + " ");
    if (at == std::string::npos) return "not in the web server's log";
    const auto begin = log.rfind('\n', at);
    const std::string entry = log.substr(begin == std::string::npos ? 0 : begin + 1);
    return entry.substr(0, entry.find(' '));
  }

  // What the WireGuard peer counts: the bytes it sent its client, and the address that client
  // last sent from.
  struct Tunnel {
    long long sent = 0;
    std::string from;
  };
  Tunnel tunnel() {
    if (device_.empty()) return {};
    // The interface's line, then the peer's: key, preshared key, endpoint, allowed IPs, latest
    // handshake, bytes received, bytes sent, keep-alive.
    std::istringstream dump(run("wg show " + device_ + " dump").out);
    std::string line;
    std::getline(dump, line);
    std::getline(dump, line);
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    if (fields.size() < 7) return {};
    return {std::atoll(fields[6].c_str()), fields[2].substr(0, fields[2].rfind(':'))};
  }

 private:
  static std::array<uint8_t, 32> hashOf(std::string_view bytes) {
    return engine::crypto::sha256({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }
  static bool reachable(const char* address, uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address(address), port}, ec);
    return !ec;
  }

  base::testing::TempDir& dir_;
  std::string payload_, privateKey_, peerKey_, device_;
  std::array<uint8_t, 32> want_{};
  uint16_t sitePort_ = 0;
  OptionSpaceServer server_;
  std::unique_ptr<Process> site_, ss_, wireguard_;
  int fetches_ = 0;
};

void optionSpaceScenario(bool full) {
  ASSERT_TRUE(testing::enterPrivateNetwork());
  base::testing::TempDir dir;
  const std::string work = dir.file("work");
  testing::CoreLibrary core;
  ASSERT_TRUE(core.loaded()) << dlerror();
  ASSERT_EQ(core.setup(dir.path().string(), work, dir.file("tmp")), "");
  OptionSpacePeers peers(dir);
  ASSERT_FALSE(::testing::Test::HasFailure());

  const uint16_t mixed = freePort(), dns = freePort(), api = freePort(), unused = freePort();
  const uint16_t profileApi = freePort();
  OJson rich = richProfile(unused, profileApi, peers.server());
  const uint16_t richMixed = freePort();
  rich["inbounds"][1]["listen_port"] = richMixed;
  dir.write("rich.json", rich.dump());
  dir.write("minimal.json", minimalProfile().dump());
  dir.write("clash.yaml", clashProfile(unused, peers.server()));
  // The DNS servers' defaults name public resolvers: here they are a loopback port nobody serves.
  const std::string noDns = "udp://127.0.0.1:" + std::to_string(unused);
  const OJson base = {{"mixed-port", mixed},
                      {"local-dns-port", dns},
                      {"clash-api-port", api},
                      {"log-file", dir.file("box.log")},
                      {"remote-dns-address", noDns},
                      {"direct-dns-address", noDns},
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
    bool server;  // has a server to choose: without one, traffic goes direct
  };
  const Profile profiles[] = {
      {"rich", dir.file("rich.json"), true, true, true, false, true},
      {"minimal", dir.file("minimal.json"), true, true, false, false, false},
      {"clash", dir.file("clash.yaml"), false, true, false, true, true},
      {"clash converted", dir.file("clash.json"), true, true, false, false, true}};
  // The full path sends the site the rich profile's own rule names to its selector, and the
  // converted subscription sends everything there; the legacy build sends the service's range to
  // the chosen server (or to WARP), and what no list names direct.
  const std::string site = full ? kFullSite : kLegacySite;
  const bool canTun = tunAvailable();
  int started = 0, checkedOnly = 0, carried = 0;
  std::vector<Variant> variants{{"defaults", OJson::object()}};
  for (auto& v : optionVariants()) variants.push_back(std::move(v));
  for (auto& v : warpVariants(peers.privateKey(), peers.peerKey()))
    variants.push_back(std::move(v));
  for (const auto& variant : variants) {
    if (full && !variant.onFullPath) continue;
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
        EXPECT_EQ(engineBuild(answer.at("data").at("config_content").get<std::string>(), nullptr),
                  "");
        ++checkedOnly;
        continue;
      }
      const std::string result = core.start(profile.path);
      if (!full && !variant.refused.empty()) {
        EXPECT_NE(result.find(variant.refused), std::string::npos) << result;
        if (result.empty()) {
          EXPECT_EQ(core.stop(), "");
        }
        continue;
      }
      EXPECT_EQ(result, "");
      if (!result.empty()) continue;
      ++started;
      const std::string written = readText(work + "/data/current-config.json");
      std::vector<std::string> groups;
      EXPECT_EQ(engineBuild(written, &groups), "");
      EXPECT_EQ(reportedGroups(core.outbounds(false)), groups);
      // A TUN option keeps the inbounds of a profile run as it is: its own mixed port.
      const uint16_t port = full && tun && profile.name == "rich" ? richMixed : mixed;
      EXPECT_TRUE(canConnect(port));
      if (!full && variant.multiplexed && profile.server) {
        bool multiplexes = false;
        for (const auto& o :
             nlohmann::json::parse(written).value("outbounds", nlohmann::json::array()))
          if (o.value("multiplex", nlohmann::json::object()).value("enabled", false))
            multiplexes = true;
        EXPECT_TRUE(multiplexes) << written;
        ++checkedOnly;
        EXPECT_EQ(core.stop(), "");
        continue;
      }
      // The path the payload must take. A profile without a server sends it direct by design:
      // the web server sees neither the shadowsocks server nor the tunnel. WARP over the proxy
      // puts the tunnel behind the chosen server: the web server sees the tunnel's address and
      // the WireGuard peer sees the shadowsocks server's. The proxy over WARP runs the chosen
      // server's own connection through the tunnel: the web server sees the shadowsocks server
      // and the peer counts the bytes.
      const std::string warp = full || !profile.server ? std::string() : variant.warp;
      // Without a WireGuard peer here, a WARP case is proven up to its start.
      if (warp.empty() || peers.warp()) {
        const long long sentBefore = warp.empty() ? 0 : peers.tunnel().sent;
        const std::string from = peers.fetch(port, site);
        const auto after = warp.empty() ? OptionSpacePeers::Tunnel{} : peers.tunnel();
        if (!profile.server) {
          EXPECT_TRUE(from != kServerSource && from != kWarpAddress && from.find(' ') == from.npos)
              << from;
        } else if (warp == "warp_over_proxy") {
          EXPECT_EQ(from, kWarpAddress);
          EXPECT_EQ(after.from, kServerSource);
        } else {
          EXPECT_EQ(from, kServerSource);
        }
        // Straight from the core to the clean address.
        if (warp == "proxy_over_warp") {
          EXPECT_EQ(after.from, options["warp"].value("clean-ip", ""));
        }
        if (!warp.empty()) {
          EXPECT_GT(after.sent, sentBefore + 262144);
        }
        ++carried;
      }
      EXPECT_EQ(core.stop(), "");
    }
  }
  std::printf(
      "option space (%s path): %d starts, %d carried traffic, %d checked up to the "
      "engine's build\n",
      full ? "full" : "legacy", started, carried, checkedOnly);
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
