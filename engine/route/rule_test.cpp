#include "engine/route/rule.h"

#include "engine/option/codec.h"

#include <gtest/gtest.h>

namespace engine::route {
namespace {

using nlohmann::json;

adapter::Metadata conn(const std::string& host, const std::string& ip, uint16_t port,
                       const std::string& inbound = "mixed-in",
                       adapter::Network net = adapter::Network::kTcp) {
  adapter::Metadata m;
  m.inbound = inbound;
  m.network = net;
  m.destination.domain = host;
  if (!ip.empty()) m.destination.addr = boost::asio::ip::make_address(ip);
  m.destination.port = port;
  m.source = adapter::Socksaddr::fromHostPort("192.168.1.20", 50000);
  return m;
}

adapter::Metadata withUser(adapter::Metadata m, std::string user) {
  m.user = std::move(user);
  return m;
}

struct Case {
  const char* name;
  const char* rule;
  adapter::Metadata metadata;
  bool matches;
};

// A rule from its JSON text, as the configuration reader decodes it; a decode error names `path`.
std::unique_ptr<Rule> parseRuleText(const std::string& text, const std::string& path) {
  auto decoded = option::decodeRouteRule(nlohmann::ordered_json::parse(text));
  if (!decoded) throw std::runtime_error(path + "." + decoded.error().message);
  return parseRule(*decoded, path);
}

TEST(Rule, MatchersTable) {
  const Case cases[] = {
      {"domain exact", R"({"domain":"example.com","outbound":"x"})", conn("example.com", "", 80),
       true},
      {"domain exact is not a suffix", R"({"domain":"example.com","outbound":"x"})",
       conn("a.example.com", "", 80), false},
      {"suffix matches itself", R"({"domain_suffix":"example.com","outbound":"x"})",
       conn("example.com", "", 80), true},
      {"suffix matches below", R"({"domain_suffix":["example.com"],"outbound":"x"})",
       conn("a.b.EXAMPLE.com", "", 80), true},
      {"suffix needs a label boundary", R"({"domain_suffix":"example.com","outbound":"x"})",
       conn("badexample.com", "", 80), false},
      {"dotted suffix only below", R"({"domain_suffix":".example.com","outbound":"x"})",
       conn("example.com", "", 80), false},
      {"keyword", R"({"domain_keyword":"tube","outbound":"x"})", conn("www.youtube.com", "", 443),
       true},
      {"regex", R"({"domain_regex":"^ads\\d+\\.","outbound":"x"})",
       conn("ads12.example.net", "", 443), true},
      {"cidr v4", R"({"ip_cidr":"10.0.0.0/8","outbound":"x"})", conn("", "10.2.3.4", 443), true},
      {"cidr v4 outside", R"({"ip_cidr":"10.0.0.0/8","outbound":"x"})", conn("", "11.2.3.4", 443),
       false},
      {"cidr v6", R"({"ip_cidr":["2001:db8::/32"],"outbound":"x"})", conn("", "2001:db8::1", 443),
       true},
      {"cidr matches a mapped v4", R"({"ip_cidr":"192.0.2.0/24","outbound":"x"})",
       conn("", "::ffff:192.0.2.9", 443), true},
      {"private", R"({"ip_is_private":true,"outbound":"x"})", conn("", "192.168.0.1", 443), true},
      {"public is not private", R"({"ip_is_private":true,"outbound":"x"})",
       conn("", "8.8.8.8", 443), false},
      {"destination group is or'ed", R"({"domain":"a.com","ip_cidr":"1.0.0.0/8","outbound":"x"})",
       conn("", "1.1.1.1", 53), true},
      {"port", R"({"port":[80,443],"outbound":"x"})", conn("a.com", "", 443), true},
      {"port range", R"({"port_range":"1000:2000","outbound":"x"})", conn("a.com", "", 1500), true},
      {"open port range", R"({"port_range":":999","outbound":"x"})", conn("a.com", "", 1500),
       false},
      {"ports and domains both needed", R"({"domain":"a.com","port":22,"outbound":"x"})",
       conn("a.com", "", 80), false},
      {"source cidr", R"({"source_ip_cidr":"192.168.1.0/24","outbound":"x"})",
       conn("a.com", "", 80), true},
      {"source port", R"({"source_port_range":"49000:51000","outbound":"x"})",
       conn("a.com", "", 80), true},
      {"inbound", R"({"inbound":["dns-in"],"outbound":"x"})", conn("a.com", "", 53, "dns-in"),
       true},
      {"network", R"({"network":"udp","outbound":"x"})",
       conn("a.com", "", 53, "in", adapter::Network::kUdp), true},
      {"network tcp only", R"({"network":["tcp"],"outbound":"x"})",
       conn("a.com", "", 53, "in", adapter::Network::kUdp), false},
      {"invert", R"({"domain":"a.com","invert":true,"outbound":"x"})", conn("b.com", "", 80), true},
      {"logical and",
       R"({"type":"logical","mode":"and","rules":[{"domain":"a.com"},{"port":80}],"outbound":"x"})",
       conn("a.com", "", 80), true},
      {"logical and fails on one",
       R"({"type":"logical","mode":"and","rules":[{"domain":"a.com"},{"port":81}],"outbound":"x"})",
       conn("a.com", "", 80), false},
      {"logical or",
       R"({"type":"logical","mode":"or","rules":[{"domain":"b.com"},{"port":80}],"outbound":"x"})",
       conn("a.com", "", 80), true},
      {"logical inverted",
       R"({"type":"logical","mode":"or","invert":true,"rules":[{"domain":"b.com"}],"outbound":"x"})",
       conn("a.com", "", 80), true},
      {"clash mode", R"({"clash_mode":"Global","outbound":"x"})", conn("a.com", "", 80), true},
      {"ip version", R"({"ip_version":6,"outbound":"x"})", conn("", "10.2.3.4", 443), false},
      {"ip version of the address", R"({"ip_version":4,"outbound":"x"})", conn("", "10.2.3.4", 443),
       true},
      {"source port", R"({"source_port":50000,"outbound":"x"})", conn("a.com", "", 80), true},
      {"other source port", R"({"source_port":[50001],"outbound":"x"})", conn("a.com", "", 80),
       false},
      {"private source", R"({"source_ip_is_private":true,"outbound":"x"})", conn("a.com", "", 80),
       true},
      {"authenticated user", R"({"auth_user":"alice","outbound":"x"})",
       withUser(conn("a.com", "", 80), "alice"), true},
      {"another user", R"({"auth_user":["bob"],"outbound":"x"})",
       withUser(conn("a.com", "", 80), "alice"), false},
  };
  MatchContext ctx;
  ctx.clashMode = "global";
  for (const auto& c : cases) {
    auto rule = parseRuleText((c.rule), "route.rules[0]");
    EXPECT_EQ(rule->match(c.metadata, ctx), c.matches) << c.name;
  }
}

TEST(Rule, ActionsAndWhetherTheyEndMatching) {
  struct A {
    const char* rule;
    ActionKind kind;
    bool final;
  } table[] = {
      {R"({"outbound":"proxy"})", ActionKind::kRoute, true},
      {R"({"action":"reject"})", ActionKind::kReject, true},
      {R"({"action":"hijack-dns","protocol":"dns"})", ActionKind::kHijackDns, true},
      {R"({"action":"sniff"})", ActionKind::kSniff, false},
      {R"({"action":"resolve","strategy":"ipv4_only"})", ActionKind::kResolve, false},
      {R"({"action":"route-options","override_port":8080})", ActionKind::kRouteOptions, false},
  };
  for (const auto& a : table) {
    auto r = parseRuleText((a.rule), "r");
    EXPECT_EQ(r->action().kind, a.kind) << a.rule;
    EXPECT_EQ(r->action().final(), a.final) << a.rule;
  }
  // The sniff action waits as long as its "timeout" says, 300 ms without one.
  EXPECT_EQ(parseRuleText(R"({"action":"sniff","timeout":"1.5s"})", "r")->action().sniffTimeout,
            std::chrono::milliseconds(1500));
  EXPECT_EQ(parseRuleText(R"({"action":"sniff"})", "r")->action().sniffTimeout,
            std::chrono::milliseconds(300));
  EXPECT_EQ(
      parseRuleText((R"({"action":"resolve","strategy":"ipv4_only"})"), "r")->action().strategy,
      adapter::DomainStrategy::kIpv4Only);
}

TEST(Rule, BadRulesNameTheirPath) {
  const char* bad[] = {
      R"({"geosite":"cn","outbound":"x"})",
      R"({"ip_cidr":"10.0.0.0/33","outbound":"x"})",
      R"({"port_range":"20:10","outbound":"x"})",
      R"({"domain_regex":"(","outbound":"x"})",
      R"({"domain":"a.com"})",
      R"({"action":"teleport"})",
      R"({"type":"logical","mode":"xor","rules":[{"port":1}],"outbound":"x"})",
  };
  for (const char* b : bad) {
    try {
      parseRuleText((b), "route.rules[4]");
      ADD_FAILURE() << b;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("route.rules[4]"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace engine::route
