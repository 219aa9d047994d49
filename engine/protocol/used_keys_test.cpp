// The members each kind runs: an entry setting a member its kind does not run is refused at
// build time ("not supported: <key>"), and every member it runs is accepted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/box.h"
#include "engine/option/codec.h"
#include "engine/testing/box_config.h"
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
    std::string got = buildError(document);
    if (r.error.empty()) {
      EXPECT_EQ(got, "") << entry.dump();
    } else {
      EXPECT_NE(got.find(r.error), std::string::npos) << entry.dump() << ": " << got;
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
          {"domain_strategy", "prefer_ipv4"}};
}

TEST(UsedKeys, ListenersDirectBlockDnsAndSocks) {
  const json mixed = {{"type", "mixed"}, {"tag", "m"}, {"listen", "127.0.0.1"}};
  const json directIn = {{"type", "direct"}, {"tag", "d"}, {"listen", "127.0.0.1"}};
  const json directOut = {{"type", "direct"}, {"tag", "out"}};
  const json socks = {{"type", "socks"}, {"tag", "s"}, {"server", "127.0.0.1"}, {"server_port", 1080}};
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
      {"inbounds", directIn, "udp_timeout", "1m", "not supported: udp_timeout"},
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

}  // namespace
}  // namespace engine

namespace engine::protocol {
namespace {

using nlohmann::json;

// Builds an instance with `outbound` and a direct outbound "d" (a detour target); returns the
// error text, or "" when it builds.
std::string buildErrorOfServerKind(const json& outbound) {
  json doc = {{"log", {{"disabled", true}}},
              {"outbounds", {outbound, {{"type", "direct"}, {"tag", "d"}}}}};
  try {
    Box::create(engine::testing::configFrom(doc), {});
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

json withServerKindMembers(json entry, const json& members) {
  for (const auto& [key, value] : members.items()) entry[key] = value;
  return entry;
}

// The server outbounds (http, shadowsocks, vmess, vless, trojan) and their "tls" and
// "transport" records.
TEST(UsedKeys, ServerOutbounds) {
  engine::testkit::TempDir dir;
  auto cert = engine::testkit::makeCertificate(dir, "keys.vexlane.test");
  const std::string uuid = "3c9e71aa-5d2f-4e86-9b14-c07d2e5f8a33";
  const json server = {{"server", "127.0.0.1"}, {"server_port", 4431}};
  const json dialer = {{"detour", "d"},
                       {"bind_interface", "lo"},
                       {"inet4_bind_address", "127.0.0.1"},
                       {"inet6_bind_address", "::1"},
                       {"routing_mark", 7},
                       {"connect_timeout", "3s"},
                       {"domain_strategy", "prefer_ipv4"}};
  const json multiplex = {{"multiplex", {{"enabled", false}, {"protocol", "smux"}}}};
  const json tls = {{"tls", {{"enabled", true}, {"server_name", "keys.vexlane.test"}}}};
  const json ws = {{"transport", {{"type", "ws"}, {"path", "/w"}}}};
  struct Kind {
    json base;
    json used;     // each member is set on its own
    json refused;  // each member is set on its own, refused under its own key
  } kinds[] = {
      {withServerKindMembers({{"type", "http"}, {"tag", "h"}}, server),
       withServerKindMembers(
           withServerKindMembers(
               {{"username", "u"}, {"password", "p"}, {"headers", {{"X-A", {"1", "2"}}}}}, tls),
           dialer),
       {{"path", "/p"}}},
      {withServerKindMembers(
           {{"type", "shadowsocks"}, {"tag", "s"}, {"method", "aes-128-gcm"}, {"password", "pw"}},
           server),
       withServerKindMembers(
           withServerKindMembers({{"network", "tcp"}, {"method", "chacha20-ietf-poly1305"}},
                                 multiplex),
           dialer),
       {{"plugin", "obfs-local"}, {"plugin_opts", "obfs=http"}, {"udp_over_tcp", true}}},
      {withServerKindMembers({{"type", "vmess"}, {"tag", "m"}, {"uuid", uuid}}, server),
       withServerKindMembers(
           withServerKindMembers(
               withServerKindMembers({{"security", "chacha20-poly1305"}, {"network", "udp"}},
                                     multiplex),
               withServerKindMembers(tls, ws)),
           dialer),
       {{"alter_id", 1},
        {"global_padding", true},
        {"authenticated_length", true},
        {"packet_encoding", "xudp"}}},
      {withServerKindMembers({{"type", "vless"}, {"tag", "l"}, {"uuid", uuid}}, server),
       withServerKindMembers(
           withServerKindMembers(withServerKindMembers({{"network", "tcp"}}, multiplex),
                                 withServerKindMembers(tls, ws)),
           dialer),
       {{"flow", "xtls-rprx-vision"}, {"packet_encoding", "xudp"}}},
      {withServerKindMembers({{"type", "trojan"}, {"tag", "t"}, {"password", "pw"}}, server),
       withServerKindMembers(
           withServerKindMembers(withServerKindMembers({{"network", "tcp"}}, multiplex),
                                 withServerKindMembers(tls, ws)),
           dialer),
       json::object()},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(buildErrorOfServerKind(k.base), "") << k.base.dump();
    for (const auto& [key, value] : k.used.items()) {
      json entry = withServerKindMembers(k.base, {{key, value}});
      EXPECT_EQ(buildErrorOfServerKind(entry), "") << entry.dump();
    }
    for (const auto& [key, value] : k.refused.items()) {
      json entry = withServerKindMembers(k.base, {{key, value}});
      EXPECT_NE(buildErrorOfServerKind(entry).find("not supported: " + key), std::string::npos)
          << entry.dump() << " -> " << buildErrorOfServerKind(entry);
    }
  }

  // A disabled multiplex changes nothing; an enabled one cannot run and is refused by name.
  EXPECT_NE(buildErrorOfServerKind(
                withServerKindMembers(kinds[3].base,
                                      {{"multiplex", {{"enabled", true}, {"protocol", "h2mux"}}}}))
                .find("multiplex \"h2mux\" is not supported"),
            std::string::npos);

  // Inside "tls" and "transport", on a trojan entry.
  const json trojan =
      withServerKindMembers({{"type", "trojan"}, {"tag", "t"}, {"password", "pw"}}, server);
  const json usedTls = {{"disable_sni", true},
                        {"server_name", "keys.vexlane.test"},
                        {"insecure", true},
                        {"alpn", {"h2", "http/1.1"}},
                        {"min_version", "1.2"},
                        {"max_version", "1.3"},
                        {"certificate", cert.certPem},
                        {"certificate_path", cert.certPath},
                        {"fragment", true},
                        {"record_fragment", true},
                        {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                        {"tls_fragment", {{"enabled", true}, {"size", "10-20"}, {"sleep", "1-2"}}},
                        {"tls_tricks", {{"mixedcase_sni", true}, {"padding_size", "1200-1500"}}}};
  for (const auto& [key, value] : usedTls.items()) {
    json entry = withServerKindMembers(trojan, {{"tls", {{"enabled", true}, {key, value}}}});
    EXPECT_EQ(buildErrorOfServerKind(entry), "") << entry.dump();
  }
  const json refusedTls = {{"cipher_suites", {"TLS_AES_128_GCM_SHA256"}},
                           {"fragment_fallback_delay", "10ms"},
                           {"ech", {{"enabled", true}}},
                           {"reality", {{"enabled", true}, {"public_key", "k"}}}};
  for (const auto& [key, value] : refusedTls.items()) {
    json entry = withServerKindMembers(trojan, {{"tls", {{"enabled", true}, {key, value}}}});
    EXPECT_NE(buildErrorOfServerKind(entry).find("not supported: tls." + key), std::string::npos)
        << entry.dump() << " -> " << buildErrorOfServerKind(entry);
  }
  const json transports[] = {
      {{"type", "ws"},
       {"path", "/w"},
       {"headers", {{"Host", "cdn.vexlane.test"}}},
       {"max_early_data", 2048},
       {"early_data_header_name", "Sec-WebSocket-Protocol"}},
      {{"type", "httpupgrade"},
       {"host", "up.vexlane.test"},
       {"path", "/u"},
       {"headers", {{"X-A", "1"}}}},
      {{"type", "http"},
       {"host", {"a.vexlane.test", "b.vexlane.test"}},
       {"path", "/h"},
       {"method", "PUT"},
       {"headers", {{"X-A", "1"}}},
       {"idle_timeout", "15s"},
       {"ping_timeout", "5s"}},
      {{"type", "grpc"},
       {"service_name", "Tun"},
       {"idle_timeout", "15s"},
       {"ping_timeout", "5s"},
       {"permit_without_stream", true}},
  };
  for (const auto& t : transports) {
    json entry = withServerKindMembers(trojan, {{"transport", t}});
    EXPECT_EQ(buildErrorOfServerKind(entry), "") << entry.dump();
  }
  EXPECT_NE(
      buildErrorOfServerKind(withServerKindMembers(trojan, {{"transport", {{"type", "quic"}}}}))
          .find("transport \"quic\" is not supported"),
      std::string::npos);
}

}  // namespace
}  // namespace engine::protocol
