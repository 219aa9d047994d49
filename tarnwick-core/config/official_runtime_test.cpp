#include "tarnwick-core/config/official_runtime.h"

#include <gtest/gtest.h>

#include "tarnwick-core/config/outbound_leaf_resolver.h"
#include "tarnwick-core/config/test_support.h"

namespace tarnwick::config {
namespace {

using namespace tarnwick::config::testing;
using Json = EngineConfig;
using engine::option::Options;

// A builder step on the typed model of `c`, and the document the engine's codec writes for what
// it made.
template <class Step>
Json shaped(const Json& c, Step step) {
  Options t = typed(c);
  step(&t);
  return document(t);
}

Json outbounds(const char* list) { return Json{{"outbounds", Json::parse(list)}}; }

TEST(outboundLeafResolver, ResolvesGroupsToConcreteOutbounds) {
  Json c = outbounds(R"([
    {"type":"selector","tag":"S","outbounds":["A","B"],"default":"B"},
    {"type":"socks","tag":"A"},
    {"type":"urltest","tag":"B","outbounds":["C","D"]},
    {"type":"socks","tag":"C"},{"type":"socks","tag":"D"},
    {"type":"selector","tag":"X","outbounds":["Y"]},
    {"type":"selector","tag":"Y","outbounds":["X"]},
    {"type":"selector","tag":"Plain","outbounds":["dir","blk"]},
    {"type":"direct","tag":"dir"},{"type":"block","tag":"blk"},
    {"type":"selector","tag":"Ghost","outbounds":["missing","X"]},
    {"type":"urltest","tag":"Empty","outbounds":[]},
    {"type":"selector","tag":"Loop","outbounds":["Loop","A"]},
    {"type":"selector","tag":"Shared","outbounds":["X","Y","C"]},
    {"type":"socks","tag":""}])");
  outboundLeafResolver r(typed(c));
  struct Case {
    const char* tag;
    const char* leaf;
  } cases[] = {
      {"S", "C"},  // the default first, through the URL-test group
      {"B", "C"},
      {"A", "A"},
      {"X", "Y"},        // two selectors naming each other: the other's tag, no loop
      {"Plain", "dir"},  // only non-leaf members: the first of them
      {"Ghost", "missing"},
      {"Empty", "Empty"},
      {"Loop", "A"},
      {"Shared", "C"},  // siblings do not block each other
      {"wg-endpoint", "wg-endpoint"},
      {"", ""},
  };
  for (const auto& cs : cases) EXPECT_EQ(r.resolve(cs.tag), cs.leaf) << cs.tag;
}

TEST(NormalizeOfficialRuntimeOptions, TlsServerNameFromTheServer) {
  Json c = outbounds(R"([
    {"type":"trojan","tag":"host","server":" node.example ","tls":{"enabled":true}},
    {"type":"trojan","tag":"v6","server":"[2001:db8::1]","tls":{"enabled":true}},
    {"type":"trojan","tag":"v4","server":"192.0.2.1","tls":{"enabled":true}},
    {"type":"trojan","tag":"named","server":"a.example","tls":{"enabled":true,"server_name":"b.example"}},
    {"type":"trojan","tag":"off","server":"a.example","tls":{"enabled":false}},
    {"type":"socks","tag":"none","server":"a.example"}])");
  c = shaped(c, [&](Options* t) { NormalizeOfficialRuntimeOptions(t); });
  EXPECT_EQ(c["outbounds"][0]["tls"]["server_name"], "node.example");
  EXPECT_FALSE(c["outbounds"][1]["tls"].contains("server_name"));
  EXPECT_FALSE(c["outbounds"][2]["tls"].contains("server_name"));
  EXPECT_EQ(c["outbounds"][3]["tls"]["server_name"], "b.example");
  EXPECT_FALSE(c["outbounds"][4]["tls"].contains("server_name"));
  EXPECT_FALSE(c["outbounds"][5].contains("tls"));
  NormalizeOfficialRuntimeOptions(nullptr);
}

TEST(NormalizeOfficialRuntimeOptions, DetoursAndRuleSets) {
  Json c = Json::parse(R"({
    "outbounds":[{"type":"selector","tag":"select","outbounds":["A"]},{"type":"socks","tag":"A"}],
    "dns":{"servers":[{"type":"https","tag":"r","server":"1.1.1.1","detour":"select"},
                      {"type":"local","tag":"l","detour":"select"},
                      {"type":"udp","tag":"w","server":"1.1.1.1","detour":"wg-endpoint"}]},
    "route":{"rule_set":[
      {"type":"remote","tag":"cn","format":"binary","url":"https://x.example/r/geosite-cn.srs","download_detour":"select","update_interval":"24h"},
      {"type":"remote","tag":"q","format":"binary","url":"https://x.example/r/geosite-cn.srs?x=1","download_detour":"select"},
      {"type":"remote","tag":"slash","format":"source","url":"https://x.example/geoip-cn.srs//"},
      {"type":"local","tag":"loc","format":"binary","path":"geosite-cn.srs"}]},
    "experimental":{"clash_api":{"external_ui_download_detour":"select"}}})");
  c = shaped(c, [&](Options* t) { NormalizeOfficialRuntimeOptions(t); });
  EXPECT_EQ(c["dns"]["servers"][0]["detour"], "A");
  EXPECT_EQ(c["dns"]["servers"][1]["detour"], "select");  // not a remote kind
  EXPECT_EQ(c["dns"]["servers"][2]["detour"], "wg-endpoint");
  EXPECT_EQ(
      c["route"]["rule_set"][0],
      Json::parse(
          R"({"type":"local","tag":"cn","format":"binary","path":"rule-set/geosite-cn.srs"})"));
  EXPECT_EQ(c["route"]["rule_set"][1]["type"], "remote");
  EXPECT_EQ(c["route"]["rule_set"][1]["download_detour"], "A");
  EXPECT_EQ(c["route"]["rule_set"][2]["path"], "rule-set/geoip-cn.srs");
  EXPECT_EQ(c["route"]["rule_set"][3]["path"], "geosite-cn.srs");
  EXPECT_EQ(c["experimental"]["clash_api"]["external_ui_download_detour"], "A");
}

CoreOptions desktop() {
  CoreOptions o = DefaultCoreOptions();
  o.ResolveDestination = false;
  return o;
}

TEST(PrepareOfficialRuntimeOptions, DesktopInbounds) {
  const char* profile = R"({"inbounds":[{"type":"tun","tag":"t","address":["172.19.0.1/30"]},
      {"type":"mixed","tag":"m1","listen":"::","listen_port":1,"sniff":true},
      {"type":"direct","tag":"d1","listen":"::","listen_port":2}]})";
  Json c = Json::parse(profile);
  CoreOptions o = desktop();
  o.SetSystemProxy = true;
  c = shaped(c, [&](Options* t) { PrepareOfficialRuntimeOptions(t, &o); });
  EXPECT_EQ(c["inbounds"], Json::parse(R"([
      {"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":12334,"set_system_proxy":true},
      {"type":"direct","tag":"dns-in","listen":"127.0.0.1","listen_port":16450}])"));

  Json empty = Json::object();
  o.AllowConnectionFromLAN = true;
  empty = shaped(empty, [&](Options* t) { PrepareOfficialRuntimeOptions(t, &o); });
  EXPECT_EQ(tagsOf(empty["inbounds"]), (std::vector<std::string>{"mixed-in", "dns-in"}));
  EXPECT_EQ(empty["inbounds"][0]["listen"], "0.0.0.0");
  EXPECT_EQ(empty["inbounds"][1]["listen"], "0.0.0.0");

  for (bool service : {false, true}) {
    Json tun = Json::parse(profile);
    CoreOptions t = desktop();
    (service ? t.EnableTunService : t.EnableTun) = true;
    tun = shaped(tun, [&](Options* x) { PrepareOfficialRuntimeOptions(x, &t); });
    EXPECT_EQ(tun["inbounds"], Json::parse(profile)["inbounds"]);
  }
  Json untouched = Json::parse(profile);
  untouched = shaped(untouched, [&](Options* t) { PrepareOfficialRuntimeOptions(t, nullptr); });
  EXPECT_EQ(untouched, Json::parse(profile));
}

TEST(ApplyOfficialSelectorForUngroupedServers, ServersWithoutGroupsGetASelector) {
  struct Case {
    const char* what;
    const char* profile;
    const char* select;  // the selector added ("" for none)
    const char* final;   // the route's final after an added selector
  } cases[] = {
      {"one server", R"({"outbounds":[{"type":"socks","tag":"A",S},{"type":"direct","tag":"d"}]})",
       R"({"type":"selector","tag":"select","outbounds":["A"],"default":"A"})", "select"},
      {"servers, utilities and a hidden one, final on the second",
       R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"socks","tag":"A",S},
           {"type":"socks","tag":"B",S},{"type":"block","tag":"k"},
           {"type":"dns","tag":"n"},{"type":"socks","tag":"x§hide§",S}],
           "route":{"final":"B"}})",
       R"({"type":"selector","tag":"select","outbounds":["A","B"],"default":"B"})", "select"},
      {"a group with members", R"({"outbounds":[{"type":"socks","tag":"A",S},
           {"type":"urltest","tag":"auto","outbounds":["A"]}]})",
       "", ""},
      {"an outbound named select", R"({"outbounds":[{"type":"socks","tag":"select",S}]})", "", ""},
      {"no server", R"({"outbounds":[{"type":"direct","tag":"d"}]})", "", ""},
      {"direct first, so unrouted traffic goes direct",
       R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"socks","tag":"A",S}]})", "", ""},
      {"final on a utility", R"({"outbounds":[{"type":"socks","tag":"A",S},
           {"type":"block","tag":"k"}],"route":{"final":"k"}})",
       "", ""},
  };
  for (const Case& c : cases) {
    // Every server at one loopback address (S in the profiles).
    std::string text = c.profile;
    for (auto at = text.find(",S}"); at != std::string::npos; at = text.find(",S}")) {
      text.replace(at, 3, R"(,"server":"127.0.0.1","server_port":1080})");
    }
    const Json before = Json::parse(text);
    const Json after =
        shaped(before, [](Options* t) { ApplyOfficialSelectorForUngroupedServers(t); });
    if (*c.select == '\0') {
      EXPECT_EQ(after, document(typed(before))) << c.what;
      continue;
    }
    ASSERT_EQ(after["outbounds"].size(), before["outbounds"].size() + 1) << c.what;
    EXPECT_EQ(after["outbounds"].back(), Json::parse(c.select)) << c.what;
    EXPECT_EQ(after["route"]["final"], c.final) << c.what;
    EXPECT_TRUE(passesEngineCheck(typed(after))) << c.what;
  }
}

TEST(ApplyOfficialResolveDestinationPolicy, InsertsResolveRulesAfterTheLeadingOnes) {
  Json c = Json::parse(R"({
    "inbounds":[{"type":"mixed","tag":"mixed-in"},{"type":"direct","tag":"dns-in"},{"type":"mixed","tag":"mixed-in"}],
    "dns":{"servers":[{"type":"fakeip","tag":"dns-direct"},{"type":"udp","tag":"local","server":"1.1.1.1"}]},
    "route":{"rules":[{"action":"sniff"},{"type":"logical","mode":"or","rules":[],"action":"hijack-dns"},
                      {"outbound":"X"},{"action":"sniff"}]}})");
  CoreOptions o = DefaultCoreOptions();
  o.IPv6Mode = DomainStrategy::PreferIPv4;
  c = shaped(c, [&](Options* t) { ApplyOfficialResolveDestinationPolicy(t, &o); });
  Json rules = c["route"]["rules"];
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_EQ(rules[1]["action"], "hijack-dns");
  EXPECT_EQ(rules[2], Json::parse(R"({"type":"default","inbound":["mixed-in"],"protocol":["dns"],
      "invert":true,"action":"resolve","server":"local","strategy":"prefer_ipv4"})"));
  EXPECT_EQ(rules[3]["inbound"], Json({"dns-in"}));
  EXPECT_EQ(rules[4]["outbound"], "X");
}

TEST(ApplyOfficialResolveDestinationPolicy, CoverageResolverAndNoRoute) {
  // An existing resolve rule with no inbound list covers every inbound.
  Json covered = Json::parse(R"({"inbounds":[{"type":"mixed","tag":"a"}],
      "route":{"rules":[{"action":"resolve"}]}})");
  CoreOptions o = DefaultCoreOptions();
  covered = shaped(covered, [&](Options* t) { ApplyOfficialResolveDestinationPolicy(t, &o); });
  EXPECT_EQ(covered["route"]["rules"].size(), 1u);
  // One listing some inbounds covers only those.
  Json partly = Json::parse(R"({"inbounds":[{"type":"mixed","tag":"a"},{"type":"direct","tag":"b"}],
      "dns":{"servers":[{"type":"udp","tag":"x","server":"1.1.1.1"},{"type":"udp","tag":"dns-direct","server":"1.1.1.1"}]},
      "route":{"rules":[{"inbound":["a"],"action":"resolve"}]}})");
  partly = shaped(partly, [&](Options* t) { ApplyOfficialResolveDestinationPolicy(t, &o); });
  ASSERT_EQ(partly["route"]["rules"].size(), 2u);
  EXPECT_EQ(partly["route"]["rules"][1]["inbound"], Json({"b"}));
  EXPECT_EQ(partly["route"]["rules"][1]["server"], "dns-direct");
  EXPECT_FALSE(partly["route"]["rules"][1].contains("strategy"));
  // No route section: one is made; no DNS section: no server named.
  Json bare = Json::parse(R"({"inbounds":[{"type":"mixed","tag":"a"}]})");
  bare = shaped(bare, [&](Options* t) { ApplyOfficialResolveDestinationPolicy(t, &o); });
  EXPECT_EQ(bare["route"]["rules"][0]["inbound"], Json({"a"}));
  EXPECT_FALSE(bare["route"]["rules"][0].contains("server"));
  // Off, or no inbound tags: nothing changes.
  Json none = Json::parse(R"({"inbounds":[{"type":"mixed"}]})");
  none = shaped(none, [&](Options* t) { ApplyOfficialResolveDestinationPolicy(t, &o); });
  EXPECT_FALSE(none.contains("route"));
  o.ResolveDestination = false;
  bare = shaped(bare, [&](Options* t) { ApplyOfficialResolveDestinationPolicy(t, &o); });
  bare = shaped(bare, [&](Options* t) { ApplyOfficialResolveDestinationPolicy(t, nullptr); });
  EXPECT_EQ(bare["route"]["rules"].size(), 1u);
}

TEST(ApplyOfficialRouteRegionPolicy, RegionRulesAndFinal) {
  const char* profile = R"({
    "outbounds":[{"type":"selector","tag":"proxy-group","outbounds":["A"]},{"type":"socks","tag":"A"},
                 {"type":"direct","tag":"dir"}],
    "route":{"final":"proxy-group","rules":[
      {"rule_set":["geosite-cn"],"outbound":"proxy"},
      {"type":"default","rule_set":["geosite-geolocation-!cn"],"action":"route","outbound":"x"},
      {"rule_set":["geosite-cn"],"action":"reject"},
      {"rule_set":["other"],"outbound":"A"},
      {"type":"logical","mode":"and","rules":[
         {"rule_set":["geosite-geolocation-!cn"],"invert":true},
         {"rule_set":["geoip-cn"],"invert":true}],"outbound":"A"},
      {"type":"logical","mode":"or","rules":[
         {"rule_set":["geosite-cn"],"outbound":"A"}],"outbound":"A"}]}})";
  struct Case {
    const char* region;
    const char* china;
    const char* outside;
  } cases[] = {
      {"CN", "proxy-group", "dir"}, {"cn", "proxy-group", "dir"}, {"other", "dir", "proxy-group"}};
  for (const auto& cs : cases) {
    Json c = Json::parse(profile);
    CoreOptions o = DefaultCoreOptions();
    o.Region = cs.region;
    c = shaped(c, [&](Options* t) { ApplyOfficialRouteRegionPolicy(t, &o); });
    Json rules = c["route"]["rules"];
    EXPECT_EQ(rules[0]["outbound"], cs.china) << cs.region;
    EXPECT_EQ(rules[0]["action"], "route");
    EXPECT_EQ(rules[1]["outbound"], cs.outside) << cs.region;
    EXPECT_EQ(rules[2]["action"], "reject");
    EXPECT_FALSE(rules[2].contains("outbound"));
    EXPECT_EQ(rules[3]["outbound"], "A");
    // The complement of the region goes the other way.
    EXPECT_EQ(rules[4]["outbound"], cs.outside) << cs.region;
    // An "or" rule is no complement; its routing sub-rule is rewritten like any rule.
    EXPECT_EQ(rules[5]["outbound"], "A");
    EXPECT_EQ(rules[5]["rules"][0]["outbound"], cs.china);
    EXPECT_EQ(c["route"]["final"], "dir");
  }
  Json noTags = Json::parse(R"({"route":{"rules":[{"rule_set":["geoip-cn"],"outbound":"x"}]}})");
  CoreOptions o = DefaultCoreOptions();
  noTags = shaped(noTags, [&](Options* t) { ApplyOfficialRouteRegionPolicy(t, &o); });
  EXPECT_EQ(noTags["route"]["rules"][0]["outbound"], "direct");
  EXPECT_EQ(noTags["route"]["final"], "direct");
  // Without a "select" outbound or any selector the rules bound for it stay as they are, so the
  // engine never meets an unknown outbound; the direct side is always there.
  for (const char* region : {"cn", "other"}) {
    Json noSelect = Json::parse(R"({"outbounds":[{"type":"socks","tag":"A"}],"route":{"rules":[
      {"rule_set":["geosite-cn"],"outbound":"A"},{"rule_set":["geosite-geolocation-!cn"],"outbound":"A"}]}})");
    o.Region = region;
    noSelect = shaped(noSelect, [&](Options* t) { ApplyOfficialRouteRegionPolicy(t, &o); });
    const Json& rules = noSelect["route"]["rules"];
    const bool china = std::string(region) == "cn";
    EXPECT_EQ(rules[0]["outbound"], china ? "A" : "direct") << region;
    EXPECT_EQ(rules[1]["outbound"], china ? "direct" : "A") << region;
    EXPECT_EQ(rules[china ? 0 : 1].contains("action"), false) << region;
  }
  // A profile that does not route by region keeps its final outbound (or its lack of one): all
  // of its traffic must not go past the servers it chose.
  for (const char* route :
       {R"({"final":"A","rules":[{"rule_set":["ads"],"outbound":"block"}]})", R"({"rules":[]})"}) {
    Json plain =
        Json::parse(R"({"outbounds":[{"type":"socks","tag":"A"},{"type":"direct","tag":"d"}]})");
    plain["route"] = Json::parse(route);
    const Json before = document(typed(plain))["route"];
    plain = shaped(plain, [&](Options* t) { ApplyOfficialRouteRegionPolicy(t, &o); });
    EXPECT_EQ(plain["route"], before) << route;
  }
  Json noRoute = Json::parse(R"({"outbounds":[]})");
  noRoute = shaped(noRoute, [&](Options* t) { ApplyOfficialRouteRegionPolicy(t, &o); });
  EXPECT_FALSE(noRoute.contains("route"));
}

// An engine JSON profile through the app's path: decode, normalise, desktop policies; the engine
// accepts the result.
TEST(ParseOfficialRuntimeOptions, EngineProfileEndToEnd) {
  CoreOptions o = DefaultCoreOptions();
  o.Region = "cn";
  o.IPv6Mode = DomainStrategy::IPv4Only;
  auto out = ParseOfficialRuntimeOptions(readTestdata("engine_profile.json"), &o);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(passesEngineCheck(*out));
  Json c = document(*out);
  EXPECT_EQ(tagsOf(c["inbounds"]), (std::vector<std::string>{"mixed-in", "dns-in"}));
  EXPECT_EQ(c["dns"]["servers"][0]["detour"], "HK");
  EXPECT_EQ(c["outbounds"][3]["tls"]["server_name"], "jp.example");
  EXPECT_EQ(c["route"]["rule_set"][0]["path"], "rule-set/geosite-cn.srs");
  EXPECT_EQ(c["route"]["rule_set"][1]["type"], "remote");
  EXPECT_EQ(c["route"]["rule_set"][1]["download_detour"], "HK");
  EXPECT_EQ(c["route"]["rule_set"][2]["path"], "rule-set/geoip-cn.srs");
  Json rules = c["route"]["rules"];
  ASSERT_EQ(rules.size(), 7u);
  EXPECT_EQ(rules[2]["action"], "resolve");
  EXPECT_EQ(rules[2]["inbound"], Json({"mixed-in"}));
  EXPECT_EQ(rules[2]["server"], "dns-direct");
  EXPECT_EQ(rules[2]["strategy"], "ipv4_only");
  EXPECT_EQ(rules[3]["inbound"], Json({"dns-in"}));
  EXPECT_EQ(rules[4]["outbound"], "select");
  EXPECT_EQ(rules[5]["outbound"], "direct");
  EXPECT_EQ(rules[6]["outbound"], "direct");
  EXPECT_EQ(c["route"]["final"], "direct");
  auto text = ToJson(*out);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->back(), '\n');
}

TEST(ParseOfficialOptions, CodecErrorsPassUnchanged) {
  auto out =
      ParseOfficialOptions(R"({"outbounds":[{"type":"socks","tag":"a","server_port":"x"}]})");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message.rfind("outbounds[0].server_port", 0), 0u) << out.error().message;
  EXPECT_FALSE(ParseOfficialRuntimeOptions("not json", nullptr));
}

}  // namespace
}  // namespace tarnwick::config
