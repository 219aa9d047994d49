// The outbound shapes the profile editor inserts (its templates and snippets, with their empty
// sample fields) must decode as they stand and keep every non-empty value through a round trip.
#include <gtest/gtest.h>

#include "engine/option/codec.h"

namespace engine::option {
namespace {

using Json = nlohmann::ordered_json;

const char* const kTemplates[] = {
    R"({"type":"vless","tag":"vless-out","server":"127.0.0.1","server_port":1080,
        "uuid":"3c9e71aa-5d2f-4e86-9b14-c07d2e5f8a33","flow":"xtls-rprx-vision","packet_encoding":""})",
    R"({"type":"vmess","tag":"vmess-out","server":"127.0.0.1","server_port":1080,
        "uuid":"3c9e71aa-5d2f-4e86-9b14-c07d2e5f8a33","security":"auto","global_padding":false,
        "authenticated_length":true,"packet_encoding":""})",
    R"({"type":"trojan","tag":"trojan-out","server":"127.0.0.1","server_port":1080,
        "password":"Qk7TwLm2XbVc9RzeYpNu4A=="})",
    R"({"type":"hysteria","tag":"hysteria-out","server":"127.0.0.1","server_port":1080,
        "up":"100 Mbps","up_mbps":100,"down":"100 Mbps","down_mbps":100,"obfs":"moonpath",
        "auth":"","auth_str":"lanterns","recv_window_conn":0,"recv_window":0,
        "disable_mtu_discovery":false,"tls":{"enabled":true}})",
    R"({"type":"hysteria2","tag":"hy2-out","server":"127.0.0.1","server_port":1080,"up_mbps":100,
        "down_mbps":100,"obfs":{"type":"salamander","password":"plum_sky_t0ast"},
        "password":"mellow_kiwi_phrase","tls":{"enabled":true}})",
    R"({"type":"shadowsocks","tag":"ss-out","server":"127.0.0.1","server_port":1080,
        "method":"2022-blake3-aes-128-gcm","password":"Qk7TwLm2XbVc9RzeYpNu4A==","plugin":"",
        "plugin_opts":"","udp_over_tcp":false})",
    R"({"type":"socks","tag":"socks-out","server":"127.0.0.1","server_port":1080,"version":"5",
        "username":"","password":"","udp_over_tcp":false})",
    R"({"type":"http","tag":"http-out","server":"127.0.0.1","server_port":1080,"username":"",
        "password":"","path":"","headers":{},"tls":{"enabled":false}})",
    R"({"type":"wireguard","tag":"wireguard-out","server":"127.0.0.1","server_port":1080,
        "system_interface":false,"gso":false,"interface_name":"wg0","local_address":["10.0.0.2/32"],
        "private_key":"kH3mPq8ZrW2vLx6TbN9cYf4GdJ7sUa1EoQ5iRt0XyBm=",
        "peer_public_key":"Mt6cRy9AhB2wNq5ZkP8sLe3VdX7fGj1UoT4iHb0YnCa=",
        "pre_shared_key":"Vb7nEw2QsK9pZr4LcX8mTd1HgY6uJo3FaN5eWi0RqPk=","reserved":[0,0,0],
        "workers":4,"mtu":1408,"fake_packets":"1-10","fake_packets_size":"1-10",
        "fake_packets_delay":"1-10","fake_packets_mode":"m4"})",
    R"({"type":"tuic","tag":"tuic-out","server":"127.0.0.1","server_port":1080,
        "uuid":"2DD61D93-75D8-4DA4-AC0E-6AECE7EAC365","password":"hello","congestion_control":"cubic",
        "udp_relay_mode":"native","udp_over_stream":false,"zero_rtt_handshake":false,
        "heartbeat":"10s","tls":{"enabled":true}})",
    R"({"type":"ssh","tag":"ssh-out","server":"127.0.0.1","server_port":22,"user":"root",
        "password":"pines","private_key":"","private_key_passphrase":"","host_key":[""],
        "client_version":"SSH-2.0-OpenSSH_7.4p1"})",
    R"({"type":"direct","tag":"direct-out"})",
    R"({"type":"block","tag":"block-out"})",
};

// Snippets, merged into a vless outbound (top-level entries) or into its tls/transport.
const char* const kOutboundSnippets[] = {
    R"({"multiplex":{"enabled":true,"protocol":"smux","max_connections":4,"min_streams":4,
        "max_streams":0,"padding":false,"brutal":{"enabled":true,"up_mbps":100,"down_mbps":100}}})",
    R"({"tls":{"enabled":true,"server_name":"","min_version":"","max_version":"",
        "utls":{"enabled":true,"fingerprint":"chrome"},
        "reality":{"enabled":true,"public_key":"","short_id":""}}})",
    R"({"tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"chrome"},"disable_sni":false,
        "insecure":false,"server_name":"","alpn":[],"min_version":"","max_version":"",
        "tls_fragment":{"enabled":false,"size":"1-10","sleep":"1-10"}}})",
    R"({"transport":{"type":"ws","path":"","headers":{},"max_early_data":0,
        "early_data_header_name":""}})",
    R"({"transport":{"type":"grpc","service_name":"TunService","idle_timeout":"15s",
        "ping_timeout":"15s","permit_without_stream":false}})",
    R"({"transport":{"type":"quic"}})",
    R"({"transport":{"type":"http","host":[],"path":"","method":"","headers":{},
        "idle_timeout":"15s","ping_timeout":"15s"}})",
    R"({"transport":{"type":"httpupgrade","host":"","path":"","headers":{}}})",
};

// Empty texts, false, zero and containers of nothing else carry no setting.
bool carriesNothing(const Json& v) {
  if (v.is_object()) {
    for (const auto& [k, x] : v.items())
      if (!carriesNothing(x)) return false;
    return true;
  }
  return v.is_null() || (v.is_string() && v.get<std::string>().empty()) ||
         (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0) ||
         (v.is_array() && v.empty());
}

// Every setting of `in` must be found at the same place in `out`.
void expectKept(const Json& in, const Json& out, const std::string& where) {
  if (in.is_object()) {
    for (const auto& [k, v] : in.items()) {
      if (carriesNothing(v)) continue;
      ASSERT_TRUE(out.is_object() && out.contains(k)) << where << "." << k << " was dropped";
      expectKept(v, out[k], where + "." + k);
    }
  } else if (!in.is_array()) {
    EXPECT_EQ(in, out) << where;
  }
}

TEST(TemplateShapes, TemplatesDecodeAndKeepTheirValues) {
  for (const char* t : kTemplates) {
    Json object = Json::parse(t);
    auto o = decodeOptionsJson(Json{{"outbounds", Json::array({object})}});
    ASSERT_TRUE(o) << o.error().message << " in " << t;
    expectKept(object, encodeOptions(*o)["outbounds"][0], object["type"].get<std::string>());
  }
}

TEST(TemplateShapes, SnippetsDecodeOnAnOutbound) {
  for (const char* s : kOutboundSnippets) {
    Json object = Json::parse(kTemplates[0]);
    Json snippet = Json::parse(s);
    for (const auto& [k, v] : snippet.items()) object[k] = v;
    if (object.contains("tls")) {  // the two snippets that belong inside "tls"
      object["tls"]["tls_fragment"] = {{"enabled", true}, {"size", "1-10"}, {"sleep", "1-10"}};
      object["tls"]["utls"] = {{"enabled", true}, {"fingerprint", "chrome"}};
    }
    auto o = decodeOptionsJson(Json{{"outbounds", Json::array({object})}});
    ASSERT_TRUE(o) << o.error().message << " in " << s;
    expectKept(object, encodeOptions(*o)["outbounds"][0], "vless");
  }
}

}  // namespace
}  // namespace engine::option
