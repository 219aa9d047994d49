/*
 * Checks the Clash conversion from the outside: YAML or JSON text goes in, and the resulting
 * outbounds, left-out lines, notes and error texts are compared with expected ones. Single proxies
 * are run through tables of cases, and many of their outbounds are also fed to the engine's own
 * decoder, so a key the engine would refuse fails here too. Whole lists are run through both the
 * tree path (ReadProxies, then ConvertProxies) and the one-pass path, and the two are held to the
 * same results, as is the JSON entry point. The tests keep no state between them, so they run in
 * any order, alone or together.
 */
#include "engine/clash/converter.h"

#include <gtest/gtest.h>

#include "engine/option/codec.h"

namespace engine::clash {
namespace {

using Json = nlohmann::ordered_json;

// Joins the reasons one to a line, for use as a failure message: when a list yields fewer
// outbounds than expected, the output then shows which proxies were dropped and why, not just a
// wrong count.
std::string leftOutTexts(const std::vector<LeftOutProxy>& leftOut) {
  std::string out;
  for (const auto& p : leftOut) out += p.text() + "\n";
  return out;
}

// Converts one proxy that is expected to succeed. A failure is recorded with the YAML and the
// converter's error, but the test goes on with a null value, since a fatal gtest assertion cannot
// be used in a function that returns something. Callers therefore also see a mismatch against
// their expected outbound. No notes list is passed, so a dropped member goes unnoticed here.
Json convert(const std::string& yaml) {
  auto out = ConvertProxy(YAML::Load(yaml));
  EXPECT_TRUE(out.has_value()) << yaml << "\n" << (out ? "" : out.error());
  return out ? *out : Json();
}

// One row of the mapping table. The members point at string literals, which live as long as the
// program, so gtest may copy and keep rows freely without owning any text.
struct MappingCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores; gtest rejects other names when it registers the suite.
  const char* name;
  const char* yaml;
  // The outbound in full, with its members in the order the converter writes them, because the
  // comparison is sensitive to order.
  const char* json;
};

// Found by gtest through argument-dependent lookup, so it has to stay in the namespace of
// MappingCase. Without it gtest falls back to dumping the struct's bytes, which here are pointers,
// and the printed parameter would say nothing about the case.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

// Needs no set-up of its own; the class exists to give the parameterised test its name and its row
// type.
class ProxyMapping : public ::testing::TestWithParam<MappingCase> {};

// Runs once per row of the table below, as a separate test, so one broken mapping does not hide
// the others and a single row can be picked with a gtest filter.
TEST_P(ProxyMapping, ConvertsToTheEngineOutbound) {
  Json out = convert(GetParam().yaml);
  // Both sides are ordered_json, whose objects compare member by member in sequence. A converter
  // that writes the right members in another order fails here, so moving a write in the converter
  // means moving it in the expected text as well.
  EXPECT_EQ(out, Json::parse(GetParam().json)) << GetParam().name;
  // The engine's strict decoder takes every key and value the converter writes.
  auto decoded = engine::option::decodeOutbound(out);
  // The comparison above proves only that the output is what the table says; this proves that the
  // table itself is written in the engine's format. A misspelt key present in both the converter
  // and the expected text would pass the first check and stop here.
  EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().message);
}

// The id "U" is no UUID, so the vmess and vless rows expect the UUID derived from it, while the
// tuic row keeps "U" as written. Units and forms are normalised: "1 Gbps" gives 1000 for
// down_mbps, an address without a prefix gets /32 or /128, and the base64 text AQID gives the
// bytes 1, 2, 3. Where "ports" names ports, server_ports replaces server_port even if "port" is
// given too. The lambda at the end turns a row's name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Types, ProxyMapping,
    ::testing::Values(
        MappingCase{"ss_obfs",
                    R"({name: a, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm,
                        password: pw, udp: false, plugin: obfs,
                        plugin-opts: {mode: tls, host: bing.example}})",
                    R"({"type":"shadowsocks","tag":"a","server":"s.example","server_port":8388,
                        "method":"aes-128-gcm","password":"pw","plugin":"obfs-local",
                        "plugin_opts":"obfs=tls;obfs-host=bing.example","network":"tcp"})"},
        MappingCase{
            "ss_v2ray_plugin_uot",
            R"({name: a, type: ss, server: 1.2.3.4, port: "443", cipher: chacha20-ietf-poly1305,
                        password: pw, udp-over-tcp: true, plugin: v2ray-plugin,
                        plugin-opts: {mode: websocket, tls: true, host: h.example, path: /ws}})",
            R"({"type":"shadowsocks","tag":"a","server":"1.2.3.4","server_port":443,
                        "method":"chacha20-ietf-poly1305","password":"pw","plugin":"v2ray-plugin",
                        "plugin_opts":"mode=websocket;tls;host=h.example;path=/ws",
                        "udp_over_tcp":true})"},
        MappingCase{"ssr_plain",
                    R"({name: r, type: ssr, server: s, port: 1, cipher: aes-256-cfb, password: p,
                        protocol: origin, obfs: plain})",
                    R"({"type":"shadowsocks","tag":"r","server":"s","server_port":1,
                        "method":"aes-256-cfb","password":"p"})"},
        MappingCase{"vmess_ws_tls",
                    R"({name: v, type: vmess, server: v.example, port: 443, uuid: U, alterId: 0,
                        cipher: auto, tls: true, servername: sni.example, skip-cert-verify: true,
                        client-fingerprint: chrome, network: ws,
                        ws-opts: {path: /p, headers: {Host: cdn.example}, max-early-data: 2048,
                                  early-data-header-name: Sec-WebSocket-Protocol},
                        smux: {enabled: true, protocol: h2mux, max-streams: 4, padding: true}})",
                    R"({"type":"vmess","tag":"v","server":"v.example","server_port":443,
                        "security":"auto","uuid":"6dafc019-7477-5942-b198-5f0ecdec2d98",
                        "tls":{"enabled":true,"server_name":"sni.example","insecure":true,
                               "utls":{"enabled":true,"fingerprint":"chrome"}},
                        "transport":{"type":"ws","path":"/p","max_early_data":2048,
                                     "early_data_header_name":"Sec-WebSocket-Protocol",
                                     "headers":{"Host":"cdn.example"}},
                        "multiplex":{"enabled":true,"protocol":"h2mux","max_streams":4,
                                     "padding":true}})"},
        MappingCase{"vmess_grpc_dialer",
                    R"({name: v, type: vmess, server: v, port: 1, uuid: U, cipher: aes-128-gcm,
                        alterId: 2, tls: true, network: grpc, grpc-opts: {grpc-service-name: gs},
                        dialer-proxy: front, ip-version: ipv4-prefer, tfo: true})",
                    R"({"type":"vmess","tag":"v","server":"v","server_port":1,
                        "security":"aes-128-gcm","alter_id":2,
                        "uuid":"6dafc019-7477-5942-b198-5f0ecdec2d98",
                        "tls":{"enabled":true},"transport":{"type":"grpc","service_name":"gs"},
                        "detour":"front","tcp_fast_open":true,"domain_strategy":"prefer_ipv4"})"},
        MappingCase{"vless_reality",
                    R"({name: l, type: vless, server: l.example, port: 443, uuid: U,
                        flow: xtls-rprx-vision, tls: true, servername: www.example,
                        reality-opts: {public-key: PK, short-id: ab}, packet-encoding: xudp})",
                    R"({"type":"vless","tag":"l","server":"l.example","server_port":443,
                        "flow":"xtls-rprx-vision",
                        "uuid":"6dafc019-7477-5942-b198-5f0ecdec2d98","packet_encoding":"xudp",
                        "tls":{"enabled":true,"server_name":"www.example",
                               "utls":{"enabled":true,"fingerprint":"chrome"},
                               "reality":{"enabled":true,"public_key":"PK","short_id":"ab"}}})"},
        MappingCase{"vless_h2",
                    R"({name: l, type: vless, server: l, port: 443, uuid: U, tls: true,
                        network: h2, h2-opts: {host: [a.example, b.example], path: /h}})",
                    R"({"type":"vless","tag":"l","server":"l","server_port":443,
                        "uuid":"6dafc019-7477-5942-b198-5f0ecdec2d98",
                        "tls":{"enabled":true},
                        "transport":{"type":"http","host":["a.example","b.example"],"path":"/h"}})"},
        MappingCase{"trojan_ws_upgrade",
                    R"({name: t, type: trojan, server: t.example, port: 443, password: pw,
                        sni: s.example, alpn: [h2, http/1.1], network: ws,
                        ws-opts: {path: /u, v2ray-http-upgrade: true, headers: {Host: h.example}}})",
                    R"({"type":"trojan","tag":"t","server":"t.example","server_port":443,
                        "password":"pw",
                        "tls":{"enabled":true,"server_name":"s.example","alpn":["h2","http/1.1"]},
                        "transport":{"type":"httpupgrade","path":"/u","host":"h.example"}})"},
        // An empty "fingerprint" pins nothing.
        MappingCase{"trojan_empty_fingerprint",
                    R"({name: t, type: trojan, server: t.example, port: 443, password: pw,
                        fingerprint: ""})",
                    R"({"type":"trojan","tag":"t","server":"t.example","server_port":443,
                        "password":"pw","tls":{"enabled":true}})"},
        // A certificate pin (the SHA-256 of the whole certificate, colons or not) becomes the
        // engine's, in bare lower-case hexadecimal.
        MappingCase{"trojan_certificate_pin",
                    R"({name: t, type: trojan, server: t.example, port: 443, password: pw,
                        fingerprint: "8F:43:28:8A:D2:72:F3:10:3B:6F:B1:42:84:85:EA:30:14:C0:BC:FE:E4:28:C0:0E:6C:2B:6D:9B:B1:22:4F:EE"})",
                    R"({"type":"trojan","tag":"t","server":"t.example","server_port":443,
                        "password":"pw","tls":{"enabled":true,"certificate_sha256":[
                        "8f43288ad272f3103b6fb1428485ea3014c0bcfee428c00e6c2b6d9bb1224fee"]}})"},
        MappingCase{"vless_certificate_pin",
                    R"({name: l, type: vless, server: l, port: 443, uuid: U, tls: true,
                        fingerprint: 8f43288ad272f3103b6fb1428485ea3014c0bcfee428c00e6c2b6d9bb1224fee})",
                    R"({"type":"vless","tag":"l","server":"l","server_port":443,
                        "uuid":"6dafc019-7477-5942-b198-5f0ecdec2d98",
                        "tls":{"enabled":true,"certificate_sha256":[
                        "8f43288ad272f3103b6fb1428485ea3014c0bcfee428c00e6c2b6d9bb1224fee"]}})"},
        // ECH: Clash's base64 ECHConfigList becomes the PEM lines of the engine's format.
        MappingCase{"vless_ech",
                    R"({name: l, type: vless, server: l, port: 443, uuid: U, tls: true,
                        ech-opts: {enable: true, query-server-name: q.example,
                        config: AEH+DQA9BwAgACAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHwAEAAEAAQAOcHVibGljLmV4YW1wbGUAAA==}})",
                    R"({"type":"vless","tag":"l","server":"l","server_port":443,
                        "uuid":"6dafc019-7477-5942-b198-5f0ecdec2d98",
                        "tls":{"enabled":true,"ech":{"enabled":true,"config":[
                          "-----BEGIN ECH CONFIGS-----",
                          "AEH+DQA9BwAgACAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHwAEAAEA",
                          "AQAOcHVibGljLmV4YW1wbGUAAA==",
                          "-----END ECH CONFIGS-----"],
                          "query_server_name":"q.example"}}})"},
        MappingCase{"socks5",
                    R"({name: s, type: socks5, server: 127.0.0.1, port: 1080, username: u,
                        password: p, udp: true})",
                    R"({"type":"socks","tag":"s","server":"127.0.0.1","server_port":1080,
                        "version":"5","username":"u","password":"p"})"},
        MappingCase{"http_tls",
                    R"({name: h, type: http, server: h, port: 443, username: u, password: p,
                        tls: true, sni: h.example, headers: {X-A: b}})",
                    R"({"type":"http","tag":"h","server":"h","server_port":443,"username":"u",
                        "password":"p","headers":{"X-A":"b"},
                        "tls":{"enabled":true,"server_name":"h.example"}})"},
        MappingCase{"hysteria",
                    R"({name: y, type: hysteria, server: y, port: 443, auth-str: a, obfs: o,
                        up: "30 Mbps", down: 1 Gbps, sni: y.example, alpn: [h3],
                        recv-window-conn: 100})",
                    R"({"type":"hysteria","tag":"y","server":"y","server_port":443,
                        "up_mbps":30,"down_mbps":1000,"obfs":"o","auth_str":"a",
                        "recv_window_conn":100,
                        "tls":{"enabled":true,"server_name":"y.example","alpn":["h3"]}})"},
        MappingCase{"hysteria2",
                    R"({name: y2, type: hysteria2, server: y, port: 443, password: p, up: 50,
                        obfs: salamander, obfs-password: op, sni: y.example,
                        skip-cert-verify: true})",
                    R"({"type":"hysteria2","tag":"y2","server":"y","server_port":443,
                        "up_mbps":50,"obfs":{"type":"salamander","password":"op"},
                        "password":"p",
                        "tls":{"enabled":true,"server_name":"y.example","insecure":true}})"},
        // Port hopping: "ports" stands in for "port", which may then be missing.
        MappingCase{"hysteria2_ports",
                    R"({name: y2, type: hysteria2, server: y, ports: 20000-20010, password: p})",
                    R"({"type":"hysteria2","tag":"y2","server":"y","server_ports":["20000:20010"],
                        "password":"p","tls":{"enabled":true}})"},
        MappingCase{"hysteria2_ports_and_interval_span",
                    R"({name: y2, type: hysteria2, server: y, port: 443,
                        ports: "443,1000-2000/3000", hop-interval: 15-45, password: p})",
                    R"({"type":"hysteria2","tag":"y2","server":"y",
                        "server_ports":["443","1000:2000","3000"],"hop_interval":"15s",
                        "hop_interval_max":"45s","password":"p","tls":{"enabled":true}})"},
        MappingCase{"hysteria2_interval",
                    R"({name: y2, type: hysteria2, server: y, ports: [5000-5001, 6000],
                        hop-interval: 30, password: p})",
                    R"({"type":"hysteria2","tag":"y2","server":"y",
                        "server_ports":["5000:5001","6000"],"hop_interval":"30s","password":"p",
                        "tls":{"enabled":true}})"},
        // Empty "ports" hop over nothing: the server's one port is used.
        MappingCase{"hysteria2_empty_ports",
                    R"({name: y2, type: hysteria2, server: y, port: 443, ports: "",
                        hop-interval: 30, password: p})",
                    R"({"type":"hysteria2","tag":"y2","server":"y","server_port":443,
                        "password":"p","tls":{"enabled":true}})"},
        // "raw" is plain TCP under its newer name.
        MappingCase{"vless_raw",
                    R"({name: l, type: vless, server: l, port: 443, uuid: U, network: raw})",
                    R"({"type":"vless","tag":"l","server":"l","server_port":443,
                        "uuid":"6dafc019-7477-5942-b198-5f0ecdec2d98"})"},
        MappingCase{"tuic",
                    R"({name: q, type: tuic, server: q, port: 443, uuid: U, password: p,
                        congestion-controller: bbr, udp-relay-mode: native, reduce-rtt: true,
                        heartbeat-interval: 10000, alpn: [h3], disable-sni: true})",
                    R"({"type":"tuic","tag":"q","server":"q","server_port":443,"uuid":"U",
                        "password":"p","congestion_control":"bbr","udp_relay_mode":"native",
                        "zero_rtt_handshake":true,"heartbeat":"10000ms",
                        "tls":{"enabled":true,"alpn":["h3"],"disable_sni":true}})"},
        MappingCase{"anytls",
                    R"({name: a, type: anytls, server: a.example, port: 443, password: pw,
                        client-fingerprint: chrome, udp: true, idle-session-check-interval: 20,
                        idle-session-timeout: 45, min-idle-session: 2, sni: s.example,
                        alpn: [h2, http/1.1], skip-cert-verify: true, dialer-proxy: front})",
                    R"({"type":"anytls","tag":"a","server":"a.example","server_port":443,
                        "password":"pw","idle_session_check_interval":"20s",
                        "idle_session_timeout":"45s","min_idle_session":2,
                        "tls":{"enabled":true,"server_name":"s.example","insecure":true,
                               "alpn":["h2","http/1.1"],
                               "utls":{"enabled":true,"fingerprint":"chrome"}},
                        "detour":"front"})"},
        MappingCase{"anytls_defaults",
                    R"({name: a, type: anytls, server: 1.2.3.4, port: 8443, password: pw,
                        min-idle-session: 0})",
                    R"({"type":"anytls","tag":"a","server":"1.2.3.4","server_port":8443,
                        "password":"pw","tls":{"enabled":true}})"},
        MappingCase{"wireguard",
                    R"({name: w, type: wireguard, server: w.example, port: 51820, ip: 10.0.0.2,
                        ipv6: "fd00::2", private-key: K, public-key: P, pre-shared-key: S,
                        reserved: [1, 2, 3], mtu: 1280})",
                    R"({"type":"wireguard","tag":"w","server":"w.example","server_port":51820,
                        "local_address":["10.0.0.2/32","fd00::2/128"],"private_key":"K",
                        "peer_public_key":"P","pre_shared_key":"S","reserved":[1,2,3],
                        "mtu":1280})"},
        MappingCase{"wireguard_reserved_base64",
                    R"({name: w, type: wireguard, server: w, port: 1, ip: 10.0.0.2/24,
                        private-key: K, public-key: P, reserved: AQID})",
                    R"({"type":"wireguard","tag":"w","server":"w","server_port":1,
                        "local_address":["10.0.0.2/24"],"private_key":"K",
                        "peer_public_key":"P","reserved":[1,2,3]})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each row is a proxy that must be refused, paired with words its error has to contain. Some rows
// sit just past a rule: port 70000 exceeds 65535, the range 2000-1000 runs backwards, two reserved
// bytes stand where three are needed, and "ports" made of a lone comma names no port, so the
// missing "port" is reported instead. A TUIC proxy with a token is refused as version 4 even when
// it also has a uuid.
TEST(ConvertProxy, UnmappableProxiesGiveClearErrors) {
  struct Case {
    const char* yaml;
    // A fragment, not the whole message: it is searched for inside the error. Text added around it
    // does not break the row, but rewording the fragment itself does.
    const char* error;
  } cases[] = {
      {"{name: a, type: snell, server: s, port: 1}", "unsupported proxy type \"snell\""},
      {"{name: a, server: s, port: 1}", "unsupported proxy type \"\""},
      {"{type: ss, server: s, port: 1, cipher: x}", "missing \"name\""},
      {"{name: a, type: ss, server: s, port: 70000, cipher: x}", "\"port\" is out of range"},
      {"{name: a, type: ss, server: s, port: abc, cipher: x}", "\"port\" must be a whole number"},
      {"{name: a, type: ss, port: 1, cipher: x}", "missing \"server\""},
      {"{name: a, type: ss, server: s, port: 1, cipher: x, plugin: shadow-tls}",
       "plugin shadow-tls is not supported"},
      {"{name: a, type: ssr, server: s, port: 1, cipher: x, protocol: auth_aes128_md5, obfs: "
       "plain}",
       "ssr with protocol auth_aes128_md5"},
      {"{name: a, type: vmess, server: s, port: 1, uuid: u, network: kcp}",
       "network kcp is not supported"},
      {"{name: a, type: vmess, server: s, port: 1, uuid: u, network: http}",
       "network http (the HTTP/1.1 disguise) is not supported: the engine's HTTP transport "
       "speaks HTTP/2"},
      {"{name: a, type: vless, server: s, port: 1, uuid: u, network: h2}", "network h2 needs TLS"},
      {"{name: a, type: vmess, server: s, port: 1, uuid: u, tls: true, fingerprint: ab:cd}",
       "\"fingerprint\" \"ab:cd\" is not a SHA-256 certificate fingerprint"},
      {"{name: a, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p, plugin: "
       "v2ray-plugin, plugin-opts: {mode: websocket, tls: true, fingerprint: "
       "8f43288ad272f3103b6fb1428485ea3014c0bcfee428c00e6c2b6d9bb1224fee}}",
       "\"plugin-opts.fingerprint\" pins the certificate, which the plugin's options cannot "
       "carry"},
      {"{name: a, type: socks5, server: s, port: 1, tls: true}", "SOCKS5 over TLS"},
      {"{name: a, type: tuic, server: s, port: 1, token: t}", "TUIC version 4"},
      {"{name: a, type: hysteria, server: s, port: 1, protocol: faketcp}", "faketcp"},
      {"{name: a, type: hysteria2, server: s, port: 1, up: 5 parsecs}", "unknown unit"},
      {"{name: a, type: wireguard, server: s, port: 1, ip: 1.1.1.1, private-key: k,"
       " public-key: p, reserved: [1, 2]}",
       "three bytes"},
      {"{name: a, type: vmess, server: s, port: 1, ip-version: ipv5, uuid: u}", "ip-version"},
      {"{name: a, type: anytls, server: s, port: 1}", "missing \"password\""},
      {"{name: a, type: anytls, server: s, port: 1, password: p, idle-session-timeout: -5}",
       "\"idle-session-timeout\" is out of range"},
      {"{name: a, type: anytls, server: s, port: 1, password: p, min-idle-session: two}",
       "\"min-idle-session\" must be a whole number"},
      {"[1, 2]", "a proxy must be a map"},
      // Members the engine's format has no form for.
      {"{name: a, type: wireguard, server: s, port: 1, ip: 1.1.1.1, private-key: k,"
       " public-key: p, amnezia-wg-option: {jc: 4, jmin: 40, jmax: 70}}",
       "\"amnezia-wg-option\" is not supported"},
      {"{name: a, type: mieru, server: s, port: 1, username: u, password: p}",
       "unsupported proxy type \"mieru\""},
      {"{name: a, type: masque, server: s, port: 443}", "unsupported proxy type \"masque\""},
      {"{name: a, type: vless, server: s, port: 1, uuid: u, tls: true, network: xhttp}",
       "network xhttp is not supported"},
      {"{name: a, type: vless, server: s, port: 1, uuid: u, encryption: mlkem768x25519plus}",
       "encryption mlkem768x25519plus is not supported"},
      {"{name: a, type: tuic, server: s, port: 1, token: t, uuid: u}", "TUIC version 4"},
      {"{name: a, type: hysteria2, server: s}", "missing \"port\""},
      {"{name: a, type: hysteria2, server: s, ports: 2000-1000}",
       "\"ports\" \"2000-1000\" is not a port or a port range such as 1000-2000"},
      {"{name: a, type: hysteria2, server: s, ports: \"1000,70000\"}", "\"ports\" \"70000\""},
      {"{name: a, type: hysteria2, server: s, ports: \"1000-\"}", "\"ports\" \"1000-\""},
      {"{name: a, type: hysteria2, server: s, ports: \" , \"}", "missing \"port\""},
      {"{name: a, type: hysteria2, server: s, ports: 1000, hop-interval: 30-10}",
       "\"hop-interval\" \"30-10\" is not a number of seconds or a span such as 15-30"},
      {"{name: a, type: hysteria2, server: s, ports: 1000, hop-interval: 0}", "\"hop-interval\""},
  };
  for (const auto& c : cases) {
    auto out = ConvertProxy(YAML::Load(c.yaml));
    // Has to be the fatal kind of check: reading error() from a result that holds a value is
    // undefined, so the loop must not reach the next line when a proxy converts unexpectedly.
    ASSERT_FALSE(out) << c.yaml;
    // Prints the input beside the error actually given, so a reworded message can be copied from
    // the output into the table.
    EXPECT_NE(out.error().find(c.error), std::string::npos) << c.yaml << " -> " << out.error();
  }
}

// What the conversion changes without weakening the proxy, noted for each: a browser's hello on a
// QUIC kind (Clash shapes only those of TCP kinds), and a DNS proxy, whose part the engine's DNS
// hijack plays.
TEST(ConvertProxy, NotesWhatItDropsOrDoesAnotherWay) {
  // The three QUIC kinds differ in their other members but must lose the fingerprint in the same
  // way: no "utls" appears under "tls", while the rest of the TLS options stay, as the server name
  // of the hysteria2 row shows.
  struct Case {
    const char* yaml;
    const char* json;  // the outbound; null for none
    // The bare text of the note, without position or name. ConvertProxy knows only one proxy; the
    // list functions add where it stood.
    const char* note;
  } cases[] = {
      {"{name: y, type: hysteria, server: y, port: 443, client-fingerprint: chrome}",
       R"({"type":"hysteria","tag":"y","server":"y","server_port":443,"tls":{"enabled":true}})",
       "\"client-fingerprint\" dropped: utls is not supported over QUIC"},
      {"{name: y2, type: hysteria2, server: y, ports: 443, password: p, sni: y.example,"
       " client-fingerprint: firefox}",
       R"({"type":"hysteria2","tag":"y2","server":"y","server_ports":["443"],"password":"p",
           "tls":{"enabled":true,"server_name":"y.example"}})",
       "\"client-fingerprint\" dropped: utls is not supported over QUIC"},
      {"{name: q, type: tuic, server: q, port: 443, uuid: U, password: p,"
       " client-fingerprint: random}",
       R"({"type":"tuic","tag":"q","server":"q","server_port":443,"uuid":"U","password":"p",
           "tls":{"enabled":true}})",
       "\"client-fingerprint\" dropped: utls is not supported over QUIC"},
      {"{name: dns-out, type: dns}", "null",
       "no outbound: the engine's DNS hijack answers DNS queries in its place"},
  };
  for (const auto& c : cases) {
    // A fresh list for each row, so the comparison below sees the notes of this conversion alone
    // and not those gathered from earlier rows.
    std::vector<std::string> notes;
    auto out = ConvertProxy(YAML::Load(c.yaml), &notes);
    ASSERT_TRUE(out) << c.yaml << ": " << out.error();
    // For the DNS row the expected text is the JSON word null, which parses to a null value and so
    // equals the converter's "no outbound". That result is a success holding null, not an error,
    // hence the successful check above.
    EXPECT_EQ(*out, Json::parse(c.json)) << c.yaml;
    // Compares the whole list, so it also fails when the same note is given twice or a second,
    // unexpected note turns up.
    EXPECT_EQ(notes, std::vector<std::string>{c.note}) << c.yaml;
    // A null outbound stands for nothing to run and is not in the engine's format, so it must be
    // kept from the decoder. Code that uses ConvertProxy directly has to make the same distinction
    // before passing a result on.
    if (!out->is_null()) {
      EXPECT_TRUE(engine::option::decodeOutbound(*out).has_value()) << c.yaml;
    }
  }
  // On a TCP kind the hello is shaped, without a note.
  std::vector<std::string> notes;
  auto tcp = ConvertProxy(YAML::Load("{name: t, type: trojan, server: t, port: 443, password: p,"
                                     " client-fingerprint: chrome}"),
                          &notes);
  ASSERT_TRUE(tcp);
  // On a JSON object that is not const, operator[] adds a missing member as null. If "tls" or
  // "utls" were absent, this would compare null with "chrome" and fail in the ordinary way instead
  // of throwing.
  EXPECT_EQ((*tcp)["tls"]["utls"]["fingerprint"], "chrome");
  EXPECT_TRUE(notes.empty());
  // The notes of the list name their proxies; a DNS proxy is neither an outbound nor left out.
  auto listed = ReadAndConvertProxies(
      "proxies:\n  - {name: dns-out, type: dns}\n"
      "  - {name: q, type: tuic, server: q, port: 1, uuid: U, client-fingerprint: chrome}\n");
  ASSERT_TRUE(listed) << listed.error();
  // Two proxies go in and one outbound comes out: the null result of the DNS proxy must be
  // filtered from the list, not stored in it as a null entry.
  ASSERT_EQ(listed->outbounds.size(), 1u);
  EXPECT_TRUE(listed->leftOut.empty());
  // Stops the test unless there are two notes, since the next check indexes the second. The first
  // belongs to the DNS proxy and the second to the tuic one.
  ASSERT_EQ(listed->notes.size(), 2u);
  // The position counts from 0 over the proxies as written, including the DNS proxy that gave no
  // outbound. The tuic proxy is thus "proxy 1" although its outbound is the first in the result.
  EXPECT_EQ(listed->notes[1].text(),
            "proxy 1 \"q\": \"client-fingerprint\" dropped: utls is not supported over QUIC");
}

// A proxy chained through another runs only where that one does: one whose dialer is left out,
// or names no proxy of the list, is left out too, naming the dialer and its reason, wherever in
// the list the dialer stands and however long the chain. The others keep the list's order.
TEST(ConvertProxies, LeavesOutProxiesWhoseDialerIsLeftOut) {
  // The members common to the working proxies, without braces or a name, so that a case can put a
  // name before them and a "dialer-proxy" after them. On its own the fragment converts, which
  // means that a proxy built from it and left out can only owe that to its dialer.
  const std::string ss = "type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p";
  // In the chain case, x is unsupported, b dials through x and a dials through b. All three are
  // left out, and the reason grows by one link at a time: that of a quotes that of b, which quotes
  // that of x. In the last case a depends on c, further down, which depends on b; all run, and the
  // order stays a, b, c, d.
  struct Case {
    const char* name;
    std::string proxies;
    // The tags of the outbounds that must survive, in the order of the list. A proxy that waits
    // for its dialer must not slip behind those that follow it.
    std::vector<std::string> tags;
    // Complete lines as text() gives them, in the order of the list and not in the order in which
    // the reader finds out: a proxy whose dialer comes later is still reported before that dialer.
    std::vector<std::string> leftOut;
  } cases[] = {
      {"dialer left out after",
       "  - {name: a, " + ss +
           ", dialer-proxy: b}\n  - {name: b, type: snell, server: s, port: 1}\n"
           "  - {name: c, " +
           ss + "}\n",
       {"c"},
       {"proxy 0 \"a\": its dialer-proxy \"b\" is left out: unsupported proxy type \"snell\"",
        "proxy 1 \"b\": unsupported proxy type \"snell\""}},
      {"chain through a left-out dialer",
       "  - {name: x, type: mieru, server: s, port: 1}\n  - {name: a, " + ss +
           ", dialer-proxy: b}\n  - {name: b, " + ss + ", dialer-proxy: x}\n  - {name: c, " + ss +
           "}\n",
       {"c"},
       {"proxy 0 \"x\": unsupported proxy type \"mieru\"",
        "proxy 1 \"a\": its dialer-proxy \"b\" is left out: its dialer-proxy \"x\" is left "
        "out: unsupported proxy type \"mieru\"",
        "proxy 2 \"b\": its dialer-proxy \"x\" is left out: unsupported proxy type \"mieru\""}},
      {"dialer not in the list",
       "  - {name: a, " + ss + ", dialer-proxy: Group}\n  - {name: c, " + ss + "}\n",
       {"c"},
       {"proxy 0 \"a\": its dialer-proxy \"Group\" names no proxy of the list"}},
      {"dialers that run, before and after",
       "  - {name: a, " + ss + ", dialer-proxy: c}\n  - {name: b, " + ss + "}\n  - {name: c, " +
           ss + ", dialer-proxy: b}\n  - {name: d, " + ss + "}\n",
       {"a", "b", "c", "d"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "proxies:\n" + c.proxies;
    std::vector<std::string> handed;
    // The callback form is the harder one for chains, because an outbound that has been handed
    // over cannot be taken back. Recording the tags shows both that no proxy with a dead dialer
    // was handed out and that the waiting ones arrived in their place.
    auto streamed = ReadAndConvertProxies(
        text, [&](Outbound o) { handed.push_back(o["tag"].get<std::string>()); });
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_EQ(handed, c.tags);
    std::vector<std::string> lines;
    for (const auto& p : streamed->leftOut) lines.push_back(p.text());
    EXPECT_EQ(lines, c.leftOut);
    // The same text now goes through the whole tree, where the dialers can be looked up with the
    // full list at hand. The node lives in a temporary that lasts to the end of this statement,
    // long enough for the conversion.
    auto whole = ConvertProxies(*ReadProxies(text));
    ASSERT_TRUE(whole) << whole.error();
    // Compares position, name and reason of every entry through the defaulted operator==, which is
    // stricter than comparing the printed lines.
    EXPECT_EQ(whole->leftOut, streamed->leftOut);
    std::vector<std::string> tags;
    for (const auto& o : whole->outbounds) tags.push_back(o["tag"]);
    EXPECT_EQ(tags, c.tags);
  }
}

// Two good proxies surround two bad ones, so the test shows that a failure neither ends the list
// nor disturbs the positions: the bad ones are reported as 1 and 2, their places in the input,
// while the good ones close up to 0 and 1 in the result.
TEST(ConvertProxies, LeavesOutWhatDoesNotConvertAndFailsOnlyWhenNothingDoes) {
  auto proxies = ReadProxies(R"(
proxies:
  - {name: ok, type: socks5, server: s, port: 1}
  - {name: bad one, type: snell, server: s, port: 1}
  - {type: ss, server: s, port: 1}
  - {name: also ok, type: http, server: s, port: 2}
)");
  ASSERT_TRUE(proxies);
  auto out = ConvertProxies(*proxies);
  ASSERT_TRUE(out) << out.error();
  // Fatal, because the checks that follow index both outbounds and would read past the end of a
  // shorter list.
  ASSERT_EQ(out->outbounds.size(), 2u);
  EXPECT_EQ(out->outbounds[0]["tag"], "ok");
  EXPECT_EQ(out->outbounds[1]["tag"], "also ok");
  // A proxy without a name is named by its position alone.
  EXPECT_EQ(out->leftOut,
            (std::vector<LeftOutProxy>{{1, "bad one", "unsupported proxy type \"snell\""},
                                       {2, "", "missing \"name\""}}));
  EXPECT_EQ(out->leftOut[0].text(), "proxy 1 \"bad one\": unsupported proxy type \"snell\"");
  EXPECT_EQ(out->leftOut[1].text(), "proxy 2: missing \"name\"");
  // Neither proxy converts: the first has an unsupported type, the second has no name. The call
  // fails as a whole, and its error is the text of the first entry, complete with position and
  // name, so the reason for the second does not appear.
  auto none =
      ConvertProxies(YAML::Load("[{name: a, type: snell, server: s, port: 1}, {type: ss}]"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "proxy 0 \"a\": unsupported proxy type \"snell\"");
  // An empty list has no proxy whose reason could be given, so it counts as a success with nothing
  // in it. Callers who need at least one server must check the size themselves.
  auto empty = ConvertProxies(YAML::Load("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->outbounds.empty());
}

// Servers only in "proxy-providers" are not read, and the reader says so, in each syntax.
TEST(ReadProxies, SaysWhenTheServersAreOnlyInProxyProviders) {
  // Compared as a whole and not searched for, so the tree reader, the one-pass reader and the JSON
  // reader must all use exactly this wording.
  const char* kProviders = "the servers are in proxy-providers, which are not read";
  // A null or empty "proxies" beside filled providers gives the provider message, since the
  // servers evidently are elsewhere. An empty provider map holds no servers either, so that row
  // gets the ordinary complaint about a missing list. Once the list has a proxy in it, the
  // providers are ignored and the read succeeds.
  struct Case {
    const char* yaml;
    const char* error;  // null when the list is read
  } cases[] = {
      {"proxy-providers:\n  p: {type: http, url: \"https://h.example/p.yaml\", path: ./p.yaml}\n",
       kProviders},
      {"proxies: ~\nproxy-providers: {p: {type: file, path: ./p.yaml}}\n", kProviders},
      {"proxies: []\nproxy-providers: {p: {type: file, path: ./p.yaml}}\n", kProviders},
      {"proxy-providers: {}\n", "no proxies list"},
      {"proxies: [{name: a, type: socks5, server: s, port: 1}]\n"
       "proxy-providers: {p: {type: file, path: ./p.yaml}}\n",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto tree = ReadProxies(c.yaml);
    auto streamed = ReadAndConvertProxies(c.yaml);
    // The row whose list has a server of its own. It leaves the loop body early because the checks
    // below read error(), which is there only after a failure.
    if (c.error == nullptr) {
      ASSERT_TRUE(tree) << tree.error();
      ASSERT_TRUE(streamed) << streamed.error();
      EXPECT_EQ(streamed->outbounds.size(), 1u);
      continue;
    }
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error(), c.error);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error(), c.error);
  }
  // JSON has a separate entry point, so the missing list and the empty list are each tried through
  // it as well.
  for (const char* text : {R"({"proxy-providers": {"p": {"type": "file", "path": "./p.yaml"}}})",
                           R"({"proxies": [], "proxy-providers": {"p": {"type": "file"}}})"}) {
    auto json = ConvertJsonProxies(nlohmann::ordered_json::parse(text));
    ASSERT_FALSE(json) << text;
    EXPECT_EQ(json.error(), kProviders);
  }
}

// The refusals differ in kind: no such key, a map where a list belongs, a document that is plain
// text, and broken syntax. The last shows that a parse error comes back as a failed result and
// does not escape as an exception. An empty list without any providers is accepted and has size 0.
TEST(ReadProxies, NeedsAProxiesList) {
  EXPECT_FALSE(ReadProxies("port: 7890\n"));
  EXPECT_FALSE(ReadProxies("proxies: {a: 1}\n"));
  EXPECT_FALSE(ReadProxies("just text"));
  EXPECT_FALSE(ReadProxies("proxies: [unclosed\n"));
  auto empty = ReadProxies("proxies: []\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
}

TEST(ReadProxies, RefusesDeepNestingInBothStyles) {
  // Nested block lists, a level per line: the first dash is indented by 2 spaces and the 70th,
  // where i is 69, by 140. Block nesting depends on indentation and flow nesting on brackets, so
  // both styles need a test.
  std::string block = "proxies:\n";
  for (int i = 0; i < 70; ++i) block += std::string(2 * i + 2, ' ') + "- \n";
  // A hundred thousand open brackets are far more than a recursive parser could follow on an
  // ordinary stack. The depth has to be refused while the text is being read; a check made on a
  // finished tree would come too late.
  std::string flow = "proxies: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  for (const std::string& text : {block, flow}) {
    auto read = ReadProxies(text);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("nesting too deep"), std::string::npos) << read.error();
  }
  // Anchors reused many times are not nesting.
  std::string aliases = "a: &a [1, 2]\nproxies: [";
  // Adds a thousand uses of one small list, and the last alias and the bracket follow in the next
  // line. However many there are, they stand side by side, so the depth stays the same. A limit
  // that counted aliases or total nodes as depth would wrongly refuse this text.
  for (int i = 0; i < 1000; ++i) aliases += "*a, ";
  EXPECT_TRUE(ReadProxies(aliases + "*a]\n"));
}

// The one-pass reader must give what reading the whole tree and converting it gives: the same
// outbounds, the same left-out lines, the same failures.
TEST(ReadAndConvertProxies, GivesWhatTheWholeTreeGives) {
  // A bare fragment without name, password or braces, so the documents below can use it inside a
  // proxy or as an anchored map of its own.
  const std::string server = "type: ss, server: s.example, port: 8388, cipher: aes-128-gcm";
  // The table gives no expected results, since the rule under test is that both paths agree,
  // whatever the outcome. The documents pick places where reading in one pass could go its own
  // way: anchors defined before, inside or after the list, a repeated "proxies" key, repeated keys
  // in a proxy, a syntax error after proxies that were already converted, and a second document
  // after the first.
  const std::vector<std::pair<const char*, std::string>> documents = {
      {"plain list", "proxies:\n  - {name: a, " + server +
                         ", password: p}\n"
                         "  - {name: b, " +
                         server + ", password: \"q\"}\n"},
      {"block style and nulls",
       "port: 7890\nproxies:\n  - name: a\n    type: ss\n"
       "    server: s.example\n    port: '8388'\n    cipher: aes-128-gcm\n"
       "    password: p\n    udp: ~\n    plugin:\n"},
      {"anchors outside and inside the list", "common: &c {" + server +
                                                  "}\nrules: [a, b]\nproxies:\n"
                                                  "  - &first {name: a, " +
                                                  server +
                                                  ", password: p}\n  - *first\n"
                                                  "  - {name: b, type: ss, server: s.example, "
                                                  "port: 1, cipher: aes-128-gcm, password: *pw}\n"
                                                  "pw: &pw later\n"},
      {"anchored value used in a proxy",
       "pw: &pw secret\nproxies:\n"
       "  - {name: a, " +
           server + ", password: *pw}\n"},
      {"some left out",
       "proxies:\n  - {name: a, type: nope}\n  - not a map\n"
       "  - {name: b, " +
           server + ", password: p}\n"},
      {"none converts", "proxies:\n  - {name: a, type: nope}\n  - {name: b}\n"},
      {"empty list", "proxies: []\n"},
      {"first proxies key wins", "proxies: {a: 1}\nproxies:\n  - {name: a, " + server + "}\n"},
      {"duplicate keys in a proxy",
       "proxies:\n  - {name: a, name: b, " + server + ", password: p}\n"},
      {"no list", "port: 7890\n"},
      {"root is a list", "- proxies\n"},
      {"root is text", "just text"},
      {"empty text", ""},
      {"syntax error after the list",
       "proxies:\n  - {name: a, " + server + "}\nrules: [unclosed\n"},
      {"second document ignored", "proxies: []\n---\nproxies: [unclosed\n"},
      {"deep", "proxies: " + std::string(200, '[') + std::string(200, ']') + "\n"},
  };
  for (const auto& [name, text] : documents) {
    SCOPED_TRACE(name);
    auto streamed = ReadAndConvertProxies(text);
    auto tree = ReadProxies(text);
    // When the tree cannot be read there is nothing to convert, so all that is left to compare is
    // the message. The one-pass reader must fail with the same text even where it has already
    // converted proxies before reaching the error.
    if (!tree) {
      ASSERT_FALSE(streamed);
      EXPECT_EQ(streamed.error(), tree.error());
      continue;
    }
    ASSERT_TRUE(streamed) << streamed.error();
    auto whole = ConvertProxies(*tree);
    // The empty list takes this branch too, since ConvertProxies accepts it. That is why the other
    // branch may insist on at least one left-out entry.
    if (whole) {
      // Wrapping both vectors in JSON arrays lets one comparison cover count, order and content,
      // and prints readable JSON when they differ.
      EXPECT_EQ(Json(streamed->outbounds), Json(whole->outbounds));
      EXPECT_EQ(streamed->leftOut, whole->leftOut);
    } else {
      // ConvertProxies fails with the first reason when nothing converts; the one-pass reader
      // hands over every reason instead.
      EXPECT_TRUE(streamed->outbounds.empty());
      // Must be fatal, because front() on an empty list is undefined.
      ASSERT_FALSE(streamed->leftOut.empty());
      EXPECT_EQ(streamed->leftOut.front().text(), whole.error());
    }
    // Handed over one at a time instead, the outbounds come in the same order, none kept.
    std::vector<Outbound> handed;
    // Reads the text a second time with a callback. The first result serves as the reference, so
    // the two ways of delivery are compared with each other and, through the checks above, with
    // the tree.
    auto each = ReadAndConvertProxies(text, [&](Outbound o) { handed.push_back(std::move(o)); });
    ASSERT_TRUE(each);
    EXPECT_TRUE(each->outbounds.empty());
    EXPECT_EQ(Json(handed), Json(streamed->outbounds));
    EXPECT_EQ(each->leftOut, streamed->leftOut);
  }
}

// YAML merge keys, through the whole-tree reader and the one-pass reader alike: what each proxy
// reads as once its merged maps are resolved.
TEST(ConvertProxy, ResolvesMergeKeys) {
  // Overlapping maps, so the outcome shows which one won. Case c merges ports, other and base in
  // that order: port 3 and the password come from ports, the cipher from other, which beats base,
  // and the type and server from base, the only one that has them. In nested, the password q
  // replaces the p that it would get from base.
  const std::string anchors =
      "base: &base {type: ss, server: s.example, port: 1, cipher: aes-128-gcm, password: p}\n"
      "ports: &ports {port: 3, password: from-ports}\n"
      "other: &other {port: 4, cipher: chacha20-ietf-poly1305}\n"
      "nested: &nested {<<: *base, password: q}\n"
      "ws: &ws {path: /w, headers: {Host: h.example}}\n";
  struct Case {
    const char* name;
    const char* proxy;
    // Always JSON: an object is the expected outbound and a string the expected reason. This is
    // why the reasons carry a second pair of quotes inside the raw literal.
    const char* json;  // the outbound, or the reason it is left out
  } cases[] = {
      {"one anchor", "{<<: *base, name: a}",
       R"({"type":"shadowsocks","tag":"a","server":"s.example","server_port":1,
           "method":"aes-128-gcm","password":"p"})"},
      {"own keys win", "{name: b, port: 2, <<: *base}",
       R"({"type":"shadowsocks","tag":"b","server":"s.example","server_port":2,
           "method":"aes-128-gcm","password":"p"})"},
      {"earlier of a list wins", "{<<: [*ports, *other, *base], name: c}",
       R"({"type":"shadowsocks","tag":"c","server":"s.example","server_port":3,
           "method":"chacha20-ietf-poly1305","password":"from-ports"})"},
      {"merged map merges", "{<<: *nested, name: d}",
       R"({"type":"shadowsocks","tag":"d","server":"s.example","server_port":1,
           "method":"aes-128-gcm","password":"q"})"},
      {"inside a nested map",
       "{name: e, type: vmess, server: v, port: 1, uuid: 6a1e0d3c-8b47-4f25-9c61-2d7e4b9a0f58,"
       " network: ws, ws-opts: {<<: *ws, path: /own}}",
       R"({"type":"vmess","tag":"e","server":"v","server_port":1,"security":"auto",
           "uuid":"6a1e0d3c-8b47-4f25-9c61-2d7e4b9a0f58",
           "transport":{"type":"ws","path":"/own","headers":{"Host":"h.example"}}})"},
      {"block style", "\n    <<: *base\n    name: f\n    password: block",
       R"({"type":"shadowsocks","tag":"f","server":"s.example","server_port":1,
           "method":"aes-128-gcm","password":"block"})"},
      {"a quoted key is no merge key", "{\"<<\": *base, name: g}",
       R"("unsupported proxy type \"\"")"},
      {"merging text", "{<<: text, name: h}",
       R"("merge key \"<<\" must name a map or a list of maps")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The anchors come first because an alias can only name an anchor already read. The proxy text
    // follows a dash, which suits both a map in braces and the block case, whose text starts with
    // a line break and its own indentation.
    const std::string text = anchors + "proxies:\n  - " + c.proxy + "\n";
    Json expected = Json::parse(c.json);
    auto tree = ReadProxies(text);
    ASSERT_TRUE(tree) << tree.error();
    // Takes the node straight from the tree, so its aliases are still links to the shared maps,
    // and the merge has to be resolved by the conversion itself.
    auto whole = ConvertProxy((*tree)[0]);
    auto streamed = ReadAndConvertProxies(text);
    ASSERT_TRUE(streamed) << streamed.error();
    // The refusal rows. The document is readable in both of them, so reading succeeds and only the
    // single proxy fails: as an error from ConvertProxy, and as one left-out entry from the
    // one-pass reader. The first must match the expected reason exactly, the second need only
    // contain it.
    if (expected.is_string()) {
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error(), expected.get<std::string>());
      ASSERT_EQ(streamed->leftOut.size(), 1u);
      EXPECT_NE(streamed->leftOut[0].reason.find(expected.get<std::string>()), std::string::npos);
      continue;
    }
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, expected);
    // Fatal, as the next line reads the first outbound; the message lists why the proxy was left
    // out if it was.
    ASSERT_EQ(streamed->outbounds.size(), 1u) << leftOutTexts(streamed->leftOut);
    EXPECT_EQ(streamed->outbounds[0], expected);
    EXPECT_TRUE(engine::option::decodeOutbound(*whole).has_value());
  }
}

// Aliases that name a map over and over would make a small text a huge proxy, and an anchor
// inside itself an endless one: both are refused, not expanded.
TEST(ConvertProxy, RefusesMergesThatExpandWithoutBound) {
  // A ladder of maps in which each one names the map below it twice. Fully written out, a1 holds 2
  // copies of a0, a2 holds 4, and a24 holds 2 to the power of 24, which is 16,777,216. The text
  // itself grows by only one short line per step.
  std::string text = "a0: &a0 {k: v}\n";
  for (int i = 1; i <= 24; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {x: *a" +
            std::to_string(i - 1) + ", y: *a" + std::to_string(i - 1) + "}\n";
  }
  // Merges the top of the ladder into a proxy that would otherwise convert, so the size of the
  // expansion is the only thing that can stop it.
  text += "proxies:\n  - {<<: *a24, name: big, type: socks5, server: s, port: 1}\n";
  auto streamed = ReadAndConvertProxies(text);
  // The limit applies to the proxy, not to the document: the read succeeds, and the oversized
  // proxy is listed among those left out, like any other that does not convert.
  ASSERT_TRUE(streamed) << streamed.error();
  ASSERT_EQ(streamed->leftOut.size(), 1u);
  EXPECT_NE(streamed->leftOut[0].reason.find("merge keys expand the proxy beyond"),
            std::string::npos)
      << streamed->leftOut[0].text();
  // Here the anchor names the very map that the merge key stands in, so following it never reaches
  // an end. No wording is checked; what counts is that the call returns, and returns a failure.
  auto loop = ConvertProxy(YAML::Load("&p {name: l, type: socks5, server: s, port: 1, <<: *p}"));
  EXPECT_FALSE(loop.has_value());
}

// A user id that is not a UUID becomes its name-based UUID; a UUID stays as written.
TEST(ConvertProxy, UserIdsThatAreNotUuidsBecomeTheirNameBasedUuid) {
  // The derived ids are fixed values, since the same text must give the same UUID in each run.
  // Their third group starts with 5, the version digit of a UUID derived from a name by SHA-1. The
  // last two rows are the ones left alone: upper case is not lowered, and 32 hexadecimal digits
  // without dashes also count as a UUID and gain none.
  struct Case {
    const char* uuid;
    const char* out;
  } cases[] = {
      {"text", "3430e2aa-a41e-526f-8045-f90e630b80c6"},
      {"hello world", "191333f6-c83e-5b3b-bdb0-bd483ad1bcb7"},
      {"6A1E0D3C-8B47-4F25-9C61-2D7E4B9A0F58", "6A1E0D3C-8B47-4F25-9C61-2D7E4B9A0F58"},
      {"6a1e0d3c8b474f259c612d7e4b9a0f58", "6a1e0d3c8b474f259c612d7e4b9a0f58"},
  };
  // Both kinds have to derive the same id from the same text, or a server reached by a word
  // instead of a UUID would know the user under one kind and not the other.
  for (const char* type : {"vmess", "vless"}) {
    for (const auto& c : cases) {
      // The id is quoted in the YAML so that it is read as text whatever it looks like, including
      // the row with a space in it.
      Json out = convert(std::string("{name: a, type: ") + type + ", server: s, port: 1, uuid: \"" +
                         c.uuid + "\"}");
      EXPECT_EQ(out["uuid"], c.out) << type << " " << c.uuid;
    }
  }
}

// A subscription in JSON syntax converts as its YAML form does.
TEST(ConvertJsonProxies, GivesWhatTheYamlReaderGives) {
  // The text is valid as both JSON and YAML, so the same bytes can go to both entry points. It
  // mixes the kinds of scalar that the two parsers treat differently: a port as a number, as
  // quoted text and as the fraction 1.5, and booleans both true and false. Since the JSON reader
  // has to give scalars as their text, a slip in formatting one of them would show as a different
  // outbound or a different reason.
  const std::string text = R"({"port": 7890, "proxies": [
      {"name": "a", "type": "ss", "server": "s.example", "port": 8388, "cipher": "aes-128-gcm",
       "password": "p", "udp": true},
      {"name": "b", "type": "vmess", "server": "v.example", "port": "443", "uuid": "word",
       "tls": true, "skip-cert-verify": false, "network": "ws",
       "ws-opts": {"path": "/p", "headers": {"Host": "h.example"}}},
      {"name": "c", "type": "snell", "server": "s", "port": 1},
      {"name": "d", "type": "anytls", "server": "t.example", "port": 443, "password": "p",
       "idle-session-timeout": 30, "dialer-proxy": "a"},
      {"name": "e", "type": "ss", "server": "s", "port": 1.5, "cipher": "x"}
    ], "proxy-groups": [{"name": "g", "type": "select", "proxies": ["a", "b"]}]})";
  auto fromYaml = ReadAndConvertProxies(text);
  ASSERT_TRUE(fromYaml) << fromYaml.error();
  // Of the five proxies a, b and d convert, while c and e are left out. The count is fixed here so
  // that the comparison below cannot pass merely because both readers returned nothing.
  ASSERT_EQ(fromYaml->outbounds.size(), 3u) << leftOutTexts(fromYaml->leftOut);
  std::vector<Outbound> handed;
  auto fromJson =
      ConvertJsonProxies(Json::parse(text), [&](Outbound o) { handed.push_back(std::move(o)); });
  ASSERT_TRUE(fromJson) << fromJson.error();
  // With a callback the result's own outbounds stay empty, so it is the collected list that has to
  // match what the YAML reader stored.
  EXPECT_EQ(Json(handed), Json(fromYaml->outbounds));
  EXPECT_EQ(fromJson->leftOut, fromYaml->leftOut);
  // The third outbound is d, the fourth proxy of the list, because c in between was left out. Its
  // dialer a converts, so d is kept and refers to a by its tag.
  EXPECT_EQ(handed[2]["detour"], "a");
  // A map in place of the list, no list at all, and a root that is not an object. All three give
  // the same message, and the root array must be turned down before any member is looked up in it.
  for (const char* bad : {R"({"proxies": {"a": 1}})", R"({"port": 1})", "[1]"}) {
    auto none = ConvertJsonProxies(Json::parse(bad));
    ASSERT_FALSE(none) << bad;
    EXPECT_EQ(none.error(), "no proxies list");
  }
}

TEST(MergeOutbounds, AppendsAfterTheTemplatesOutbounds) {
  // The braces matter: the innermost pairs form one outbound object, and the pair of braces around
  // it makes the list of one that "outbounds" needs.
  Json templ = {{"log", Json::object()}, {"outbounds", {{{"type", "direct"}, {"tag", "d"}}}}};
  // The configuration is passed by value, so the merge works on its own copy and the result has to
  // be taken from the return value; templ itself is left as it was.
  auto merged = MergeOutbounds(templ, {Json{{"type", "block"}, {"tag", "b"}}});
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["outbounds"].size(), 2u);
  EXPECT_EQ((*merged)["outbounds"][1]["tag"], "b");
  // Even with nothing to append, the missing list is created, so the result can be relied on to
  // have an "outbounds" array.
  EXPECT_TRUE(MergeOutbounds(Json::object(), {})->at("outbounds").is_array());
  // An "outbounds" that is present but not a list is refused, not replaced, so a malformed
  // template is reported and its content is not silently lost.
  EXPECT_FALSE(MergeOutbounds(Json{{"outbounds", 1}}, {}));
}

}  // namespace
}  // namespace engine::clash
