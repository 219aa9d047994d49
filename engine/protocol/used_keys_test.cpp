// The members each kind runs: an entry setting a member its kind does not run is refused at
// build time ("not supported: <key>"), and every member it runs is accepted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/box.h"
#include "engine/option/codec.h"
#include "engine/protocol/wireguard/noise.h"
#include "engine/testing/ech_test_server.h"
#include "base/testing/temp_dir.h"
#include "engine/transport/testing/test_peers.h"

namespace engine {
namespace {

using nlohmann::json;

// An instance built (not started) from the document; the build's error, or "" when it built.
std::string buildError(const json& document) {
  auto decoded = option::decodeOptions(document.dump());
  if (!decoded) return "decode: " + decoded.error().message;
  try {
    Box::create(*decoded, {});
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// One member set on top of a kind's smallest entry, and what the build must say ("" : builds).
struct MemberRow {
  const char* section;  // "inbounds" or "outbounds"
  json entry;
  const char* key;
  json value;
  std::string error;
};

void expectRows(const std::vector<MemberRow>& rows) {
  for (const auto& r : rows) {
    json entry = r.entry;
    if (r.key[0] != '\0') entry[r.key] = r.value;
    // "hop" is there for the "detour" rows.
    json document = {{"log", {{"disabled", true}}},
                     {"outbounds", json::array({{{"type", "direct"}, {"tag", "hop"}}})}};
    document[r.section].push_back(entry);
    // An outbound or endpoint the engine cannot run is left out of the instance; routing all
    // traffic to it makes that refuse the start, naming the entry and the reason.
    const std::string section = r.section;
    const bool leavesOut = section == "outbounds" || section == "endpoints";
    if (leavesOut) document["route"]["final"] = entry["tag"];
    std::string got = buildError(document);
    std::string want = r.error;
    if (leavesOut && !want.empty()) {
      // The reason as the entry gave it, after the refusal that names the entry.
      const std::string prefix = " (" + entry["tag"].get<std::string>() + "): ";
      const auto at = want.find(prefix);
      if (at != std::string::npos) want = want.substr(at + prefix.size());
      const std::string named = "names outbound " + entry["tag"].dump() + ", which was left out: ";
      EXPECT_NE(got.find(named), std::string::npos) << entry.dump() << ": " << got;
    }
    if (want.empty()) {
      EXPECT_EQ(got, "") << entry.dump();
    } else {
      EXPECT_NE(got.find(want), std::string::npos) << entry.dump() << ": " << got;
    }
  }
}

// The dialer members with a value each that builds.
std::vector<std::pair<const char*, json>> dialerMembers() {
  return {{"detour", "hop"},
          {"bind_interface", "lo"},
          {"inet4_bind_address", "127.0.0.1"},
          {"inet6_bind_address", "::1"},
          {"routing_mark", 7},
          {"connect_timeout", "3s"},
          {"domain_strategy", "prefer_ipv4"},
          {"fallback_delay", "300ms"}};
}

TEST(UsedKeys, ListenersDirectBlockDnsAndSocks) {
  const json mixed = {{"type", "mixed"}, {"tag", "m"}, {"listen", "127.0.0.1"}};
  const json directIn = {{"type", "direct"}, {"tag", "d"}, {"listen", "127.0.0.1"}};
  const json directOut = {{"type", "direct"}, {"tag", "out"}};
  const json socks = {
      {"type", "socks"}, {"tag", "s"}, {"server", "127.0.0.1"}, {"server_port", 1080}};
  std::vector<MemberRow> rows = {
      // Used members.
      {"inbounds", mixed, "listen_port", 1080, ""},
      {"inbounds", mixed, "listen", "::", ""},
      {"inbounds", mixed, "reuse_addr", true, ""},
      {"inbounds", mixed, "users", json::array({{{"username", "u"}, {"password", "p"}}}), ""},
      {"inbounds", mixed, "set_system_proxy", true, ""},
      {"inbounds", directIn, "listen_port", 5353, ""},
      {"inbounds", directIn, "network", "udp", ""},
      {"inbounds", directIn, "override_address", "127.0.0.1", ""},
      {"inbounds", directIn, "override_port", 53, ""},
      {"outbounds", {{"type", "block"}, {"tag", "b"}}, "", nullptr, ""},
      {"outbounds", {{"type", "dns"}, {"tag", "dns-out"}}, "", nullptr, ""},
      {"outbounds", socks, "version", "4a", ""},
      {"outbounds", socks, "username", "u", ""},
      {"outbounds", socks, "password", "p", ""},
      {"outbounds", socks, "network", "tcp", ""},
      // The profile editor's socks template writes the member off; off is its default.
      {"outbounds", socks, "udp_over_tcp", false, ""},
      // Members the kinds do not run.
      {"inbounds", mixed, "sniff", true, "not supported: sniff"},
      // Socket tuning of inbounds whose clients are the desktop's own programs: accepted.
      {"inbounds", directIn, "udp_timeout", "1m", ""},
      {"inbounds", mixed, "tcp_keep_alive", "5m", ""},
      {"inbounds", directIn, "disable_tcp_keep_alive", true, ""},
      {"outbounds", directOut, "override_address", "127.0.0.1", "not supported: override_address"},
      {"outbounds", socks, "udp_over_tcp", true, "not supported: udp_over_tcp"},
      // A network the direct inbound cannot listen on is refused, not served by nothing.
      {"inbounds", directIn, "network", "icmp", "network: unknown network icmp"},
  };
  for (const auto& [key, value] : dialerMembers()) {
    rows.push_back({"outbounds", directOut, key, value, ""});
    rows.push_back({"outbounds", socks, key, value, ""});
  }
  expectRows(rows);
}

// The server outbounds (http, shadowsocks, vmess, vless, trojan, anytls) and their "tls" and
// "transport" records.
TEST(UsedKeys, ServerOutbounds) {
  base::testing::TempDir dir;
  auto cert = engine::testkit::makeCertificate(dir, "keys.vexlane.test");
  const json uuid = "3c9e71aa-5d2f-4e86-9b14-c07d2e5f8a33";
  const json http = {
      {"type", "http"}, {"tag", "h"}, {"server", "127.0.0.1"}, {"server_port", 3128}};
  const json ss = {{"type", "shadowsocks"},   {"tag", "s"},
                   {"server", "127.0.0.1"},   {"server_port", 8388},
                   {"method", "aes-128-gcm"}, {"password", "pw"}};
  const json vmess = {{"type", "vmess"},
                      {"tag", "m"},
                      {"server", "127.0.0.1"},
                      {"server_port", 443},
                      {"uuid", uuid}};
  const json vless = {{"type", "vless"},
                      {"tag", "l"},
                      {"server", "127.0.0.1"},
                      {"server_port", 443},
                      {"uuid", uuid}};
  const json trojan = {{"type", "trojan"},
                       {"tag", "t"},
                       {"server", "127.0.0.1"},
                       {"server_port", 443},
                       {"password", "pw"}};
  const json anytls = {
      {"type", "anytls"},      {"tag", "a"},
      {"server", "127.0.0.1"}, {"server_port", 443},
      {"password", "pw"},      {"tls", {{"enabled", true}, {"server_name", "keys.vexlane.test"}}}};
  json trojanOverTls = trojan;
  trojanOverTls["tls"] = {{"enabled", true}, {"server_name", "q.vexlane.test"}};
  const json tls = {{"enabled", true}, {"server_name", "keys.vexlane.test"}};
  const json ws = {{"type", "ws"}, {"path", "/w"}};
  json vlessTls = vless;
  vlessTls["tls"] = tls;
  // A disabled multiplex changes nothing; an enabled one runs, but not with TCP Brutal.
  const json muxOff = {{"enabled", false}, {"protocol", "smux"}};
  const json muxOn = {{"enabled", true}, {"protocol", "h2mux"}};
  const json muxBrutal = {{"enabled", true}, {"brutal", {{"enabled", true}, {"up_mbps", 10}}}};
  const json echPem =
      engine::testing::EchTestServer::pemLines(engine::testing::EchTestServer::configList(
          {engine::testing::EchTestServer::makeKey({}).config}));
  std::string echText;
  for (const auto& line : echPem) echText += line.get<std::string>() + "\n";
  auto withTls = [&](const char* key, json value) {
    json t = {{"enabled", true}};
    t[key] = std::move(value);
    return t;
  };
  std::vector<MemberRow> rows = {
      // Used members.
      {"outbounds", http, "username", "u", ""},
      {"outbounds", http, "password", "p", ""},
      {"outbounds", http, "headers", {{"X-A", {"1", "2"}}}, ""},
      {"outbounds", http, "tls", tls, ""},
      {"outbounds", http, "version", 1, ""},
      {"outbounds", http, "path", "/p", "not supported: path"},
      {"outbounds", http, "version", 2, "version: 2 is not supported: the proxy connection is"},
      {"outbounds", http, "version", 3, "version: 3 is not supported"},
      {"outbounds", http, "version", 4, "version: 4 is not an HTTP version"},
      {"outbounds", http, "disable_version_fallback", true,
       "disable_version_fallback: the proxy connection is HTTP/1.1"},
      // They tune HTTP/2 and HTTP/3 proxy connections, which are not made: accepted.
      {"outbounds", http, "idle_timeout", "30s", ""},
      {"outbounds", http, "stream_receive_window", "8 MB", ""},
      {"outbounds", http, "initial_packet_size", 1350, ""},
      {"outbounds", ss, "method", "chacha20-ietf-poly1305", ""},
      {"outbounds", ss, "network", "tcp", ""},
      {"outbounds", ss, "multiplex", muxOff, ""},
      {"outbounds", ss, "udp_over_tcp", true, ""},
      {"outbounds", ss, "tcp_fast_open", true, ""},
      {"outbounds", vmess, "security", "chacha20-poly1305", ""},
      {"outbounds", vmess, "network", "udp", ""},
      {"outbounds", vmess, "tls", tls, ""},
      {"outbounds", vmess, "transport", ws, ""},
      {"outbounds", vmess, "multiplex", muxOff, ""},
      {"outbounds", vmess, "alter_id", 64, ""},
      {"outbounds", vmess, "global_padding", true, ""},
      {"outbounds", vmess, "authenticated_length", true, ""},
      {"outbounds", vmess, "packet_encoding", "packetaddr", ""},
      {"outbounds", vmess, "packet_encoding", "xudp", ""},
      {"outbounds", vless, "packet_encoding", "packetaddr", ""},
      {"outbounds", vless, "packet_encoding", "xudp", ""},
      {"outbounds", vless, "network", "tcp", ""},
      {"outbounds", vless, "tls", tls, ""},
      {"outbounds", vless, "transport", ws, ""},
      {"outbounds", vless, "multiplex", muxOff, ""},
      {"outbounds", trojan, "network", "tcp", ""},
      {"outbounds", trojan, "tls", tls, ""},
      {"outbounds", trojan, "transport", ws, ""},
      {"outbounds", trojan, "multiplex", muxOff, ""},
      // Members the kinds do not run.
      {"outbounds", http, "path", "/p", "not supported: path"},
      {"outbounds", ss, "plugin", "obfs-local", ""},
      {"outbounds", ss, "plugin", "v2ray-plugin", ""},
      {"outbounds", ss, "plugin", "kcptun", "shadowsocks plugin \"kcptun\" is not supported"},
      {"outbounds", ss, "plugin_opts", "obfs=http", "plugin_opts without a plugin"},
      {"outbounds", ss, "udp_over_tcp", {{"enabled", true}, {"version", 1}}, ""},
      {"outbounds", vlessTls, "flow", "xtls-rprx-vision", ""},
      {"outbounds", vlessTls, "flow", "xtls-rprx-vision-udp443", ""},
      {"outbounds", vlessTls, "flow", "xtls-rprx-origin",
       "vless flow \"xtls-rprx-origin\" is not supported"},
      {"outbounds", vless, "flow", "xtls-rprx-vision", "vless flow \"xtls-rprx-vision\" needs tls"},
      {"outbounds", vmess, "packet_encoding", "bogus",
       "packet_encoding \"bogus\" is not supported"},
      {"outbounds", vless, "packet_encoding", "bogus",
       "packet_encoding \"bogus\" is not supported"},
      {"outbounds", vless, "multiplex", muxOn, ""},
      // TCP Brutal needs its kernel module: accepted, the streams keep the kernel's control.
      {"outbounds", trojan, "multiplex", muxBrutal, ""},
      // Inside "tls": what the TLS client runs, and what it does not.
      {"outbounds", trojan, "tls", withTls("disable_sni", true), ""},
      {"outbounds", trojan, "tls", withTls("insecure", true), ""},
      {"outbounds", trojan, "tls", withTls("alpn", {"h2", "http/1.1"}), ""},
      {"outbounds", trojan, "tls", withTls("min_version", "1.2"), ""},
      {"outbounds", trojan, "tls", withTls("max_version", "1.3"), ""},
      {"outbounds", trojan, "tls", withTls("certificate", cert.certPem), ""},
      {"outbounds", trojan, "tls", withTls("certificate_path", cert.certPath), ""},
      {"outbounds", trojan, "tls",
       withTls("certificate_public_key_sha256", {engine::testkit::publicKeyPin(cert.certPem)}), ""},
      {"outbounds", trojan, "tls", withTls("certificate_public_key_sha256", {"AAAA"}),
       "tls certificate_public_key_sha256 \"AAAA\" is not a base64 SHA-256 hash"},
      {"outbounds", trojan, "tls",
       withTls("certificate_sha256", {engine::testkit::certificatePin(cert.certPem)}), ""},
      {"outbounds", trojan, "tls", withTls("certificate_sha256", {"AAAA"}),
       "tls certificate_sha256 \"AAAA\" is not a hexadecimal or base64 SHA-256 hash"},
      {"outbounds", trojan, "tls", withTls("fragment", true), ""},
      {"outbounds", trojan, "tls", withTls("record_fragment", true), ""},
      {"outbounds", trojan, "tls", withTls("utls", {{"enabled", true}, {"fingerprint", "chrome"}}),
       ""},
      {"outbounds", trojan, "tls",
       withTls("tls_fragment", {{"enabled", true}, {"size", "10-20"}, {"sleep", "1-2"}}), ""},
      {"outbounds", trojan, "tls",
       withTls("tls_tricks", {{"mixedcase_sni", true}, {"padding_size", "1200-1500"}}), ""},
      {"outbounds", trojan, "tls", withTls("cipher_suites", {"TLS_AES_128_GCM_SHA256"}),
       "not supported: tls.cipher_suites"},
      {"outbounds", trojan, "tls", withTls("curve_preferences", {"X25519"}),
       "not supported: tls.curve_preferences"},
      {"outbounds", trojan, "tls", withTls("fragment_fallback_delay", "10ms"), ""},
      {"outbounds", trojan, "tls", withTls("engine", "apple"), ""},
      {"outbounds", trojan, "tls", withTls("client_certificate_path", cert.certPath),
       "not supported: tls.client_certificate_path"},
      {"outbounds", trojan, "tls", withTls("client_key_path", cert.keyPath),
       "not supported: tls.client_key_path"},
      {"outbounds", trojan, "tls", withTls("kernel_tx", true), ""},
      // ECH with a configuration of the entry's; the two deprecated members have no effect.
      {"outbounds", trojan, "tls",
       withTls("ech", {{"enabled", true},
                       {"config", echPem},
                       {"pq_signature_schemes_enabled", true},
                       {"dynamic_record_sizing_disabled", true}}),
       ""},
      {"outbounds", trojan, "tls",
       withTls("ech", {{"enabled", true}, {"config_path", dir.write("ech.pem", echText)}}), ""},
      // The name of the HTTPS record to ask: with the configuration in the entry none is asked;
      // without one, ECH is refused rather than dropped.
      {"outbounds", trojan, "tls",
       withTls("ech", {{"enabled", true}, {"config", echPem}, {"query_server_name", "q.test"}}),
       ""},
      {"outbounds", trojan, "tls",
       withTls("ech", {{"enabled", true}, {"query_server_name", "q.test"}}),
       "tls.ech needs config or config_path"},
      {"outbounds", trojan, "tls", withTls("ech", {{"enabled", true}}),
       "tls.ech needs config or config_path: loading the configuration from DNS is not "
       "supported"},
      {"outbounds", trojan, "tls", withTls("reality", {{"enabled", true}, {"public_key", "k"}}),
       "tls.reality.public_key is not a base64 X25519 public key"},
      // Inside "transport": every member of each transport the engine has.
      {"outbounds",
       trojan,
       "transport",
       {{"type", "ws"},
        {"path", "/w"},
        {"headers", {{"Host", "cdn.vexlane.test"}}},
        {"max_early_data", 2048},
        {"early_data_header_name", "Sec-WebSocket-Protocol"}},
       ""},
      {"outbounds",
       trojan,
       "transport",
       {{"type", "httpupgrade"},
        {"host", "up.vexlane.test"},
        {"path", "/u"},
        {"headers", {{"X-A", "1"}}}},
       ""},
      {"outbounds",
       trojan,
       "transport",
       {{"type", "http"},
        {"host", {"a.vexlane.test", "b.vexlane.test"}},
        {"path", "/h"},
        {"method", "PUT"},
        {"headers", {{"X-A", "1"}}},
        {"idle_timeout", "15s"},
        {"ping_timeout", "5s"}},
       ""},
      {"outbounds",
       trojan,
       "transport",
       {{"type", "grpc"},
        {"service_name", "Tun"},
        {"idle_timeout", "15s"},
        {"ping_timeout", "5s"},
        {"permit_without_stream", true}},
       ""},
      {"outbounds",
       trojan,
       "transport",
       {{"type", "quic"}},
       "transport \"quic\" needs tls enabled"},
      {"outbounds", trojanOverTls, "transport", {{"type", "quic"}}, ""},
      {"outbounds", anytls, "idle_session_check_interval", "10s", ""},
      {"outbounds", anytls, "idle_session_timeout", "1m", ""},
      {"outbounds", anytls, "min_idle_session", 2, ""},
      {"outbounds", anytls, "client_metadata", "desktop/1", ""},
      {"outbounds", anytls, "tcp_fast_open", true, ""},
      {"outbounds", anytls, "tls", {{"enabled", false}}, "tls must be enabled"},
      {"outbounds", anytls, "min_idle_session", -1, "min_idle_session cannot be negative"},
      {"outbounds", anytls, "idle_session_timeout", "-5s", "idle_session_timeout cannot be"},
  };
  for (const json* kind : {&http, &ss, &vmess, &vless, &trojan, &anytls}) {
    rows.push_back({"outbounds", *kind, "", nullptr, ""});
    for (const auto& [key, value] : dialerMembers())
      rows.push_back({"outbounds", *kind, key, value, ""});
  }
  expectRows(rows);
}

TEST(UsedKeys, GroupsTunAndWireGuard) {
  const std::string key = protocol::wireguard::keyText(
      protocol::wireguard::publicKeyOf(protocol::wireguard::generatePrivateKey()));
  const json selector = {{"type", "selector"}, {"tag", "g"}, {"outbounds", {"hop"}}};
  const json urltest = {{"type", "urltest"}, {"tag", "g"}, {"outbounds", {"hop"}}};
  const json tun = {{"type", "tun"}, {"tag", "t"}, {"address", {"172.19.0.1/30"}}};
  const json wgOutbound = {{"type", "wireguard"},
                           {"tag", "w"},
                           {"server", "127.0.0.1"},
                           {"server_port", 51820},
                           {"local_address", {"10.0.0.2/32"}},
                           {"private_key", key},
                           {"peer_public_key", key}};
  const json wgEndpoint = {
      {"type", "wireguard"},
      {"tag", "w"},
      {"address", {"10.0.0.2/32"}},
      {"private_key", key},
      {"peers", {{{"address", "127.0.0.1"}, {"port", 51820}, {"public_key", key}}}}};

  std::vector<MemberRow> rows = {
      {"outbounds", selector, "", nullptr, ""},
      {"outbounds", selector, "default", "hop", ""},
      {"outbounds", selector, "interrupt_exist_connections", true, ""},
      {"outbounds", urltest, "url", "http://127.0.0.1:1/", ""},
      {"outbounds", urltest, "interval", "1m", ""},
      {"outbounds", urltest, "tolerance", 10, ""},
      {"outbounds", urltest, "idle_timeout", "5m", ""},
      {"outbounds", urltest, "interrupt_exist_connections", true, ""},
      // What the core's builders put in a TUN inbound, then the rest the inbound runs.
      {"inbounds", tun, "mtu", 1500, ""},
      {"inbounds", tun, "auto_route", true, ""},
      {"inbounds", tun, "strict_route", true, ""},
      {"inbounds", tun, "stack", "gvisor", ""},
      {"inbounds", tun, "sniff", true, ""},
      {"inbounds", tun, "endpoint_independent_nat", true, ""},
      {"inbounds", tun, "domain_strategy", "ipv4_only", ""},
      {"inbounds", tun, "interface_name", "vex-tun", ""},
      {"inbounds", tun, "inet4_address", {"172.19.0.5/30"}, ""},
      {"inbounds", tun, "inet6_address", {"fdfe::1/126"}, ""},
      {"inbounds", tun, "iproute2_table_index", 100, ""},
      {"inbounds", tun, "iproute2_rule_index", 8000, ""},
      {"inbounds", tun, "route_address", {"10.0.0.0/8"}, ""},
      {"inbounds", tun, "route_exclude_address", {"10.1.0.0/16"}, ""},
      {"inbounds", tun, "inet4_route_address", {"10.0.0.0/8"}, ""},
      {"inbounds", tun, "inet6_route_address", {"fd00::/8"}, ""},
      {"inbounds", tun, "inet4_route_exclude_address", {"10.1.0.0/16"}, ""},
      {"inbounds", tun, "inet6_route_exclude_address", {"fd01::/16"}, ""},
      {"inbounds", tun, "sniff_override_destination", true, ""},
      {"inbounds", tun, "include_android_user", {0}, ""},
      {"inbounds", tun, "include_package", {"org.example"}, ""},
      {"inbounds", tun, "exclude_package", {"org.example"}, ""},
      {"inbounds", tun, "platform", {{"http_proxy", {{"enabled", true}}}}, ""},
      {"inbounds", tun, "gso", true, ""},
      {"inbounds", tun, "udp_timeout", "1m", ""},
      {"inbounds", tun, "auto_redirect", true, "inbounds[0] (t): not supported: auto_redirect"},
      {"inbounds",
       tun,
       "exclude_interface",
       {"eth0"},
       "inbounds[0] (t): not supported: exclude_interface"},
      {"inbounds", tun, "sniff_timeout", "1s", ""},
      {"inbounds", tun, "dns_mode", "hijack", "inbounds[0] (t): not supported: dns_mode"},
      {"inbounds",
       tun,
       "loopback_address",
       {"10.7.0.1"},
       "inbounds[0] (t): not supported: loopback_address"},
      {"inbounds", tun, "multi_queue", true, ""},
      // The generated WARP outbound's members, then the rest of the outbound form.
      {"outbounds", wgOutbound, "name", "WARP", ""},
      {"outbounds", wgOutbound, "mtu", 1330, ""},
      {"outbounds", wgOutbound, "address", {"172.16.0.2/24"}, ""},
      {"outbounds",
       wgOutbound,
       "peers",
       {{{"address", "127.0.0.1"}, {"port", 2408}, {"public_key", key}, {"reserved", {1, 2, 3}}}},
       ""},
      {"outbounds", wgOutbound, "interface_name", "wg0", ""},
      {"outbounds", wgOutbound, "pre_shared_key", key, ""},
      {"outbounds", wgOutbound, "reserved", {0, 0, 1}, ""},
      {"outbounds", wgOutbound, "workers", 2, ""},
      {"outbounds", wgOutbound, "system_interface", true,
       "outbounds[1] (w): system_interface: a kernel interface is not supported"},
      {"outbounds", wgOutbound, "network", "udp", "outbounds[1] (w): not supported: network"},
      {"outbounds", wgOutbound, "fake_packets", "1-3",
       "outbounds[1] (w): not supported: fake_packets"},
      {"outbounds", wgOutbound, "tcp_fast_open", true,
       "outbounds[1] (w): not supported: tcp_fast_open"},
      {"endpoints", wgEndpoint, "name", "wg0", ""},
      {"endpoints", wgEndpoint, "mtu", 1280, ""},
      {"endpoints", wgEndpoint, "workers", 2, ""},
      {"endpoints", wgEndpoint, "system", true,
       "endpoints[0] (w): system: a kernel interface is not supported"},
      {"endpoints", wgEndpoint, "listen_port", 51820,
       "endpoints[0] (w): not supported: listen_port"},
      {"endpoints", wgEndpoint, "udp_timeout", "1m", ""},
      {"endpoints", wgEndpoint, "udp_mapping", "address_dependent", ""},
      {"endpoints", wgEndpoint, "udp_nat_max", 64, ""},
      {"endpoints", wgEndpoint, "on_demand", true, ""},
  };
  for (const auto& [member, value] : dialerMembers()) {
    rows.push_back({"outbounds", wgOutbound, member, value, ""});
    rows.push_back({"endpoints", wgEndpoint, member, value, ""});
  }
  expectRows(rows);
}

TEST(UsedKeys, CacheFile) {
  base::testing::TempDir dir;
  const std::pair<std::string, json> stores[] = {
      {"cache_id", "work"}, {"store_fakeip", true}, {"store_rdrc", true}, {"rdrc_timeout", "1h"}};
  for (bool enabled : {true, false}) {
    const json kept = {{"enabled", enabled}, {"path", dir.file("cache.db")}};
    EXPECT_EQ(buildError({{"experimental", {{"cache_file", kept}}}}), "");
    for (const auto& [member, value] : stores) {
      // The stores the file does not keep: accepted, with no effect.
      json accepted = kept;
      accepted[member] = value;
      EXPECT_EQ(buildError({{"experimental", {{"cache_file", accepted}}}}), "") << accepted.dump();
    }
  }
}

}  // namespace
}  // namespace engine
