#include "tarnwick-core/config/legacy_compat.h"

#include <gtest/gtest.h>

#include "tarnwick-core/config/engine_config.h"

namespace tarnwick::config {
namespace {

using Json = EngineConfig;

Json normalize(const Json& in) {
  auto out = NormalizeConfigForLegacyEngine(in.dump());
  EXPECT_TRUE(out.has_value()) << out.error().message;
  return out ? Json::parse(*out) : Json();
}

Json serverOf(const char* server) {
  return normalize(Json{{"dns", {{"servers", {Json::parse(server)}}}}})["dns"]["servers"][0];
}

TEST(NormalizeConfigForLegacyEngine, TypedServersGainAnAddress) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"type":"https","tag":"d","server":"1.1.1.1"})",
       R"({"tag":"d","address":"https://1.1.1.1/dns-query"})"},
      {R"({"type":"HTTPS","tag":"d","server":"1.1.1.1","server_port":8443,"path":"q"})",
       R"({"tag":"d","address":"https://1.1.1.1:8443/q"})"},
      {R"({"type":"https","tag":"d","server":"1.1.1.1:8443","server_port":443})",
       R"({"tag":"d","address":"https://1.1.1.1:8443/dns-query"})"},
      {R"({"type":"tls","tag":"d","server":"[2001:db8::1]:853"})",
       R"({"tag":"d","address":"tls://[2001:db8::1]:853"})"},
      {R"({"type":"tcp","tag":"d","server":"2001:db8::1"})",
       R"({"tag":"d","address":"tcp://[2001:db8::1]"})"},
      {R"({"type":"udp","tag":"d","server":"2001:db8::1","server_port":"5353"})",
       R"({"tag":"d","address":"[2001:db8::1]:5353"})"},
      {R"({"type":"udp","tag":"d","server":" 8.8.8.8 ","server_port":53})",
       R"({"tag":"d","address":"8.8.8.8"})"},
      {R"({"type":"quic","tag":"d","server":"dns.example","server_port":0})",
       R"({"tag":"d","address":"quic://dns.example"})"},
      {R"({"type":"h3","tag":"d","server":"dns.example","path":"/x"})",
       R"({"tag":"d","address":"h3://dns.example/x"})"},
      {R"({"type":"dhcp","tag":"d","interface":"eth0"})", R"({"tag":"d","address":"dhcp://eth0"})"},
      {R"({"type":"dhcp","tag":"d"})", R"({"tag":"d","address":"dhcp://auto"})"},
      {R"({"type":"local","tag":"d","detour":"x"})",
       R"({"tag":"d","address":"local","detour":"x"})"},
      {R"({"type":"fakeip","tag":"f","inet4_range":"198.18.0.0/15"})",
       R"({"tag":"f","address":"fakeip"})"},
      {R"({"type":"rcode","tag":"r","code":"success"})",
       R"({"tag":"r","address":"rcode://success"})"},
      {R"({"type":"rcode","tag":"r"})", R"({"tag":"r","address":"rcode://refused"})"},
      {R"({"type":"udp","tag":"d"})", R"({"tag":"d"})"},
      {R"({"type":"tailscale","tag":"t","server":"x"})", R"({"tag":"t"})"},
      {R"({"type":"udp","tag":"d","server":"1.1.1.1","address":"tls://9.9.9.9"})",
       R"({"tag":"d","address":"tls://9.9.9.9"})"},
      {R"({"type":"tls","tag":"d","server":"dns.example","domain_resolver":"local",
           "domain_strategy":"ipv4_only"})",
       R"({"tag":"d","address":"tls://dns.example","address_resolver":"local",
           "address_strategy":"ipv4_only"})"},
      {R"({"type":"tls","tag":"d","server":"dns.example","domain_resolver":{"server":"local"},
           "address_resolver":"kept"})",
       R"({"tag":"d","address":"tls://dns.example","address_resolver":"kept"})"},
      {R"({"type":"tls","tag":"d","server":"dns.example","domain_resolver":{"server":"local"}})",
       R"({"tag":"d","address":"tls://dns.example","address_resolver":"local"})"},
  };
  // Member order is free here: compare as unordered objects.
  for (const auto& c : cases) {
    EXPECT_EQ(nlohmann::json::parse(serverOf(c.in).dump()), nlohmann::json::parse(c.out)) << c.in;
  }
}

TEST(NormalizeConfigForLegacyEngine, RuleActionsBecomeServersAndPlainRules) {
  Json in = Json::parse(R"({"dns":{"servers":[{"tag":"d","address":"1.1.1.1"}],"rules":[
      {"action":"reject"},
      {"domain":["x.example"],"action":"reject","method":"drop"},
      {"domain":["p.example"],"action":"predefined","rcode":"NXDOMAIN","answer":["a"]},
      {"domain":["s.example"],"action":"predefined"},
      {"action":"route"},
      {"domain":["r.example"],"action":"route","server":"d","unknown_key":1},
      {"domain":["o.example"],"action":"route-options","server":"d","disable_cache":true},
      {"domain":["q.example"],"action":"sniff"},
      {"type":"logical","mode":"or","rules":[{"action":"route"},{"action":"sniff"}],"server":"d"},
      {"type":"logical","mode":"or","rules":[{"domain":["k.example"]},"junk"],"server":"d"},
      {"rule_set":["a"],"rule_set_ipcidr_match_source":true,"server":"d"},
      "not an object",
      {"invert":false}]}})");
  Json out = normalize(in)["dns"];
  EXPECT_EQ(out["servers"], Json::parse(R"([{"tag":"d","address":"1.1.1.1"},
      {"tag":"__compat_rcode_refused","address":"rcode://refused"},
      {"tag":"__compat_rcode_nxdomain","address":"rcode://nxdomain"},
      {"tag":"__compat_rcode_success","address":"rcode://success"}])"));
  EXPECT_EQ(out["rules"], Json::parse(R"([
      {"server":"__compat_rcode_refused"},
      {"domain":["x.example"],"server":"__compat_rcode_refused"},
      {"domain":["p.example"],"server":"__compat_rcode_nxdomain"},
      {"domain":["s.example"],"server":"__compat_rcode_success"},
      {"domain":["r.example"],"server":"d"},
      {"domain":["o.example"],"disable_cache":true},
      {"type":"logical","mode":"or","rules":[{"domain":["k.example"]}],"server":"d"},
      {"rule_set":["a"],"rule_set_ipcidr_match_source":true,"server":"d",
       "rule_set_ip_cidr_match_source":true}])"));
}

TEST(NormalizeConfigForLegacyEngine, RouteKeepsTheOlderKeys) {
  Json in = Json::parse(R"({"route":{"rules":[],"final":"x","override_android_vpn":true,
      "default_domain_resolver":"d","auto_detect_interface":true}})");
  EXPECT_EQ(normalize(in)["route"],
            Json::parse(R"({"rules":[],"final":"x","auto_detect_interface":true})"));
}

TEST(NormalizeConfigForLegacyEngine, UnchangedTextPassesByteForByte) {
  std::string text = R"({ "dns": {"servers": [ {"tag": "d", "address": "1.1.1.1", "detour": "x"} ]},
    "route": {"final": "x",   "rules": []}, "outbounds": [ ] })";
  auto out = NormalizeConfigForLegacyEngine(text);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, text);
}

TEST(NormalizeConfigForLegacyEngine, TextThatIsNoObjectFails) {
  EXPECT_FALSE(NormalizeConfigForLegacyEngine("{"));
  EXPECT_FALSE(NormalizeConfigForLegacyEngine("[]"));
}

}  // namespace
}  // namespace tarnwick::config
