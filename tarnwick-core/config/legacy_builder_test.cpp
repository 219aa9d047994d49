/*
 * Checks the runtime builder from the outside: inputs are written as JSON, turned into the
 * engine's typed model by typed(), built, and turned back into JSON by document() so that tags,
 * order and single fields can be compared. build() carries that path and also runs the engine's
 * own check on the result, so a configuration that looks right but that the engine refuses still
 * fails. The tests that expect an error call GenerateRuntimeOptions themselves, because build()
 * counts an error as a failure. Options start from the defaults, and a test changes just the
 * fields it is about. Many expectations compare whole lists, which makes the order of outbounds,
 * inbounds and rules part of what is pinned.
 */
#include "tarnwick-core/config/legacy_builder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tarnwick-core/config/test_support.h"

namespace tarnwick::config {
namespace {

using namespace tarnwick::config::testing;
using Json = EngineConfig;

// A complete shadowsocks outbound in which just the tag and host vary. The host matters beyond the
// outbound itself: a domain name can lead to a DNS rule in the result, while a literal address
// does not.
Json ss(const std::string& tag, const std::string& server) {
  return {{"type", "shadowsocks"},   {"tag", tag},      {"server", server}, {"server_port", 8388},
          {"method", "aes-128-gcm"}, {"password", "pw"}};
}

// The input holds nothing but outbounds, so whatever else appears in a result comes from the
// builder.
Json withOutbounds(std::vector<Json> outbounds) { return Json{{"outbounds", outbounds}}; }

// The groups need a member to pass the engine's check.
Json oneProxy() { return withOutbounds({ss("A", "a.example")}); }

// Errors are reported without stopping the test, because gtest's fatal ASSERT macros cannot be
// used in a function that returns a value. The message after << is evaluated just when the
// expectation fails, so error() is not touched on success.
Json build(const CoreOptions& options, const Json& input) {
  auto out = GenerateRuntimeOptions(options, typed(input));
  EXPECT_TRUE(out.has_value()) << out.error().message;
  // An empty object stands in for the failed build, since there is no value to read from out; the
  // failure is already recorded by then.
  if (!out) return Json::object();
  EXPECT_TRUE(passesEngineCheck(*out));
  return document(*out);
}

// Returns a pointer into the list, not a copy, so it is good as long as the list is. Calls that
// pass a temporary build result must use the pointer within the same expression. With duplicate
// tags the first one is found.
const Json* findByTag(const Json& list, const std::string& tag) {
  for (const auto& item : list) {
    // An item without a tag counts as having an empty one instead of raising an error.
    if (item.value("tag", std::string()) == tag) return &item;
  }
  // Some tests rely on this result to show that a tag is absent.
  return nullptr;
}

// Compares the entire default result with a stored document. The three servers cover a domain
// name, a literal address and a hidden entry.
TEST(GenerateRuntimeOptions, DefaultBuildMatchesGolden) {
  Json input = withOutbounds(
      {ss("HK 01", "hk.example"), ss("SG 02", "203.0.113.7"), ss("Info §hide§", "info.example")});
  Json out = build(DefaultCoreOptions(), input);
  // The secret is generated anew in each build, so it is checked for its form here and then taken
  // out of the comparison.
  std::string secret = out["experimental"]["clash_api"]["secret"];
  EXPECT_EQ(secret.size(), 16u);
  // The cast is needed because std::isalnum has undefined behaviour for negative char values.
  // Besides letters and digits, only '-' and '_' are accepted.
  EXPECT_TRUE(std::all_of(secret.begin(), secret.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  })) << secret;
  // A fixed text replaces the random value; without it the golden comparison would fail on every
  // run.
  out["experimental"]["clash_api"]["secret"] = "<generated>";
  // The edited JSON goes through the typed model again, so that ToJson writes the text that is
  // compared.
  auto text = ToJson(typed(out));
  ASSERT_TRUE(text);
  expectGolden("legacy_default.json", *text);
}

TEST(GenerateRuntimeOptions, SecretAndControllerAddress) {
  CoreOptions o = DefaultCoreOptions();
  o.AllowConnectionFromLAN = true;
  o.ClashApiSecret = "given";
  o.ClashApiPort = 9090;
  Json out = build(o, oneProxy());
  EXPECT_EQ(out["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9090");
  EXPECT_EQ(out["experimental"]["clash_api"]["secret"], "given");
  // TUN is off in the default options, so the first inbound is "mixed-in".
  EXPECT_EQ(out["inbounds"][0]["listen"], "0.0.0.0");
  // Two builds make two different secrets.
  Json a = build(DefaultCoreOptions(), oneProxy());
  Json b = build(DefaultCoreOptions(), oneProxy());
  EXPECT_NE(a["experimental"]["clash_api"]["secret"], b["experimental"]["clash_api"]["secret"]);
  // With the API off the whole "experimental" section goes, even though a secret and a port are
  // still set in the options.
  o.EnableClashApi = false;
  EXPECT_FALSE(build(o, oneProxy()).contains("experimental"));
}

// Two reasons for dropping an input outbound are covered: its tag is one the builder uses ("auto",
// "select", "block §hide§", "direct"), or its type is a group or a block, whatever its tag. Of the
// nine inputs, A, B and Hidden remain; the "block §hide§" in the result is the builder's own.
TEST(GenerateRuntimeOptions, ReservedAndGroupOutboundsAreDropped) {
  Json selector = {{"type", "selector"}, {"tag", "mine"}, {"outbounds", {"A"}}};
  Json input = withOutbounds({ss("A", "a.example"),
                              ss("auto", "x.example"),
                              ss("select", "x.example"),
                              ss("block §hide§", "x.example"),
                              ss("direct", "x.example"),
                              selector,
                              {{"type", "block"}, {"tag", "blocker"}},
                              ss("B §default§", "b.example"),
                              ss("Hidden §hide§", "h.example")});
  Json out = build(DefaultCoreOptions(), input);
  EXPECT_EQ(tagsOf(out["outbounds"]),
            (std::vector<std::string>{"select", "auto", "A", "B §default§", "Hidden §hide§",
                                      "direct §hide§", "direct-fragment §hide§", "bypass §hide§",
                                      "block §hide§"}));
  // A hidden server stays in the outbounds, where others can refer to it, but is offered in
  // neither group. The default marker remains part of the tag, so the group's members and its
  // default must both carry it.
  const Json* select = findByTag(out["outbounds"], "select");
  EXPECT_EQ((*select)["outbounds"], Json({"auto", "A", "B §default§"}));
  EXPECT_EQ((*select)["default"], "B §default§");
  const Json* autoGroup = findByTag(out["outbounds"], "auto");
  EXPECT_EQ((*autoGroup)["outbounds"], Json({"A", "B §default§"}));
}

// Endpoints follow the same rules as outbounds: a reserved tag is dropped, and a hidden one is
// kept but left out of the groups. In the groups they come after the proxies, giving A and then
// wg.
TEST(GenerateRuntimeOptions, EndpointsAreServersAfterTheOutbounds) {
  Json wg = {{"type", "wireguard"},
             {"tag", "wg"},
             {"address", {"10.0.0.2/32"}},
             {"private_key", "Fay0iTJLaEjL4eoTqmiNQ2Lehg3Dos0mpSHA5iSYJJj="},
             {"peers",
              {{{"address", "127.0.0.1"},
                {"port", 51820},
                {"public_key", "9S4QLuG4AZjPJFaxIYCnHIiL0lJSpnAxxFKM/vwZZiM="},
                {"allowed_ips", {"0.0.0.0/0"}}}}}};
  // The copies differ from the first endpoint in the tag alone, so the tag alone decides what
  // happens to them.
  Json hidden = wg;
  hidden["tag"] = "wg §hide§";
  Json reserved = wg;
  reserved["tag"] = "auto";
  Json input = oneProxy();
  input["endpoints"] = {wg, hidden, reserved};
  Json out = build(DefaultCoreOptions(), input);
  EXPECT_EQ(tagsOf(out["endpoints"]), (std::vector<std::string>{"wg", "wg §hide§"}));
  EXPECT_EQ((*findByTag(out["outbounds"], "select"))["outbounds"], Json({"auto", "A", "wg"}));
  EXPECT_EQ((*findByTag(out["outbounds"], "auto"))["outbounds"], Json({"A", "wg"}));
  // Without endpoints in the input the key is missing altogether, not present as an empty list.
  EXPECT_FALSE(build(DefaultCoreOptions(), oneProxy()).contains("endpoints"));
}

// Three ways to have no usable server: an empty list, a lone outbound that gets dropped, and a
// lone hidden one. A group without members would not pass the engine's check, so "auto" falls back
// to the direct outbound and "select" is left with "auto".
TEST(GenerateRuntimeOptions, WithoutServersTheGroupsGoDirect) {
  for (const Json& input :
       {withOutbounds({}), withOutbounds({{{"type", "direct"}, {"tag", "direct"}}}),
        withOutbounds({ss("Info §hide§", "info.example")})}) {
    SCOPED_TRACE(input.dump());
    Json out = build(DefaultCoreOptions(), input);
    EXPECT_EQ((*findByTag(out["outbounds"], "auto"))["outbounds"], Json({"direct §hide§"}));
    EXPECT_EQ((*findByTag(out["outbounds"], "select"))["outbounds"], Json({"auto"}));
  }
}

// With A and B both marked, B is chosen because it comes later in the input.
TEST(GenerateRuntimeOptions, LastDefaultMarkerWinsAndNoneMeansAuto) {
  Json two = withOutbounds({ss("A §default§", "a.example"), ss("B §default§", "b.example")});
  EXPECT_EQ((*findByTag(build(DefaultCoreOptions(), two)["outbounds"], "select"))["default"],
            "B §default§");
  Json none = withOutbounds({ss("A", "a.example")});
  EXPECT_EQ((*findByTag(build(DefaultCoreOptions(), none)["outbounds"], "select"))["default"],
            "auto");
}

// The idle timeout follows the interval at three times its length: 90 seconds is written as 1m30s
// and gives 270 seconds, written as 4m30s.
TEST(GenerateRuntimeOptions, UrlTestGroupTimings) {
  CoreOptions o = DefaultCoreOptions();
  o.URLTestInterval = DurationInSeconds(90);
  o.ConnectionTestUrl = "http://probe.example/204";
  Json out = build(o, oneProxy());
  const Json* g = findByTag(out["outbounds"], "auto");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ((*g)["url"], "http://probe.example/204");
  EXPECT_EQ((*g)["interval"], "1m30s");
  EXPECT_EQ((*g)["idle_timeout"], "4m30s");
  EXPECT_EQ((*g)["tolerance"], 1);
}

// Each row is one spelling of the remote DNS address with the exact server it must become. Without
// a port the scheme decides: 853 for tls and quic, 443 for https, 53 for a bare address.
// Surrounding spaces and the case of the scheme do not matter, and IPv6 hosts lose their brackets
// and are shortened. The path "/q" is written out, while "/dns-query" is left out. An rcode
// address keeps the form with a single "address" field.
TEST(GenerateRuntimeOptions, RemoteDnsAddressForms) {
  struct Case {
    const char* address;
    const char* server;  // expected "dns-remote" (JSON), or null for an error
    const char* error;
  } cases[] = {
      {"tls://1.1.1.1",
       R"({"type":"tls","tag":"dns-remote","server":"1.1.1.1","server_port":853,"detour":"select","domain_resolver":{"server":"dns-direct"}})",
       nullptr},
      {"1.1.1.1:5353",
       R"({"type":"udp","tag":"dns-remote","server":"1.1.1.1","server_port":5353,"detour":"select","domain_resolver":{"server":"dns-direct"}})",
       nullptr},
      {"  8.8.8.8 ",
       R"({"type":"udp","tag":"dns-remote","server":"8.8.8.8","server_port":53,"detour":"select","domain_resolver":{"server":"dns-direct"}})",
       nullptr},
      {"https://1.1.1.1",
       R"({"type":"https","tag":"dns-remote","server":"1.1.1.1","server_port":443,"detour":"select","domain_resolver":{"server":"dns-direct"}})",
       nullptr},
      {"https://1.1.1.1/q",
       R"({"type":"https","tag":"dns-remote","server":"1.1.1.1","server_port":443,"path":"/q","detour":"select","domain_resolver":{"server":"dns-direct"}})",
       nullptr},
      {"h3://dns.example:8443/dns-query",
       R"({"type":"h3","tag":"dns-remote","server":"dns.example","server_port":8443,"detour":"select","domain_resolver":{"server":"dns-direct"}})",
       nullptr},
      {"TCP://[2001:db8::1]:5353",
       R"({"type":"tcp","tag":"dns-remote","server":"2001:db8::1","server_port":5353,"detour":"select","domain_resolver":{"server":"dns-direct"}})",
       nullptr},
      {"quic://[2001:0db8::0001]",
       R"({"type":"quic","tag":"dns-remote","server":"2001:db8::1","server_port":853,"detour":"select","domain_resolver":{"server":"dns-direct"}})",
       nullptr},
      {"rcode://refused",
       R"({"tag":"dns-remote","address":"rcode://refused","address_resolver":"dns-direct","detour":"select"})",
       nullptr},
      {"", nullptr, "build dns-remote: empty server address"},
      {"udp://1.1.1.1:0", nullptr, "build dns-remote: invalid server port \"0\""},
      {"udp://dns.example:70000", nullptr, "build dns-remote: invalid server port \"70000\""},
      {"ftp://1.1.1.1", nullptr, "build dns-remote: unsupported DNS server scheme: ftp"},
      {"tls://bad host", nullptr, "build dns-remote: parse server address \"tls://bad host\""},
      {"tls://", nullptr, "build dns-remote: missing server host"},
  };
  for (const auto& c : cases) {
    CoreOptions o = DefaultCoreOptions();
    o.RemoteDnsAddress = c.address;
    // Called directly, since build() would record a failure for the rows that expect an error.
    auto out = GenerateRuntimeOptions(o, typed(oneProxy()));
    if (c.server == nullptr) {
      ASSERT_FALSE(out) << c.address;
      // rfind with position 0 can match at the very start only, so this is a prefix test and the
      // message may go on with further detail.
      EXPECT_EQ(out.error().message.rfind(c.error, 0), 0u)
          << c.address << " -> " << out.error().message;
      continue;
    }
    ASSERT_TRUE(out) << c.address << ": " << out.error().message;
    // The remote server comes first in the list, so index 0 is "dns-remote".
    EXPECT_EQ(document(*out)["dns"]["servers"][0], Json::parse(c.server)) << c.address;
    EXPECT_TRUE(passesEngineCheck(*out)) << c.address;
  }
}

// The list has a fixed order, checked first, and the index 2 used below is "dns-direct" because of
// it.
TEST(GenerateRuntimeOptions, DirectDnsAddressFormsAndLocalServers) {
  CoreOptions o = DefaultCoreOptions();
  o.DirectDnsAddress = "dhcp://eth0";
  Json out = build(o, oneProxy());
  EXPECT_EQ(
      tagsOf(out["dns"]["servers"]),
      (std::vector<std::string>{"dns-remote", "dns-trick-direct", "dns-direct", "dns-local"}));
  EXPECT_EQ(out["dns"]["servers"][2],
            Json::parse(R"({"type":"dhcp","tag":"dns-direct","interface":"eth0"})"));
  EXPECT_EQ(out["dns"]["servers"][3],
            Json::parse(R"({"type":"local","tag":"dns-local","detour":"direct §hide§"})"));
  EXPECT_EQ(out["dns"]["final"], "dns-remote");
  // "auto" is not the name of an interface, so the field is left out instead of being set to
  // "auto".
  o.DirectDnsAddress = "dhcp://auto";
  EXPECT_FALSE(build(o, oneProxy())["dns"]["servers"][2].contains("interface"));
  // As "dns-direct" the local type gets a resolver and the fragment detour, whereas the built-in
  // "dns-local" has the plain direct detour and no resolver, which ends the chain of resolvers.
  o.DirectDnsAddress = "local";
  EXPECT_EQ(build(o, oneProxy())["dns"]["servers"][2],
            Json::parse(R"({"type":"local","tag":"dns-direct","detour":"direct-fragment §hide§",
                            "domain_resolver":{"server":"dns-local"}})"));
}

// The two exclusive modes give one address family each; the other modes give both, with IPv4 first
// even when IPv6 is preferred.
TEST(GenerateRuntimeOptions, TunAddressesFollowIPv6Mode) {
  struct Case {
    DomainStrategy mode;
    Json addresses;
  } cases[] = {
      {DomainStrategy::IPv4Only, {"172.19.0.1/28"}},
      {DomainStrategy::IPv6Only, {"fdfe:dcba:9876::1/126"}},
      {DomainStrategy::PreferIPv6, {"172.19.0.1/28", "fdfe:dcba:9876::1/126"}},
      {DomainStrategy::AsIs, {"172.19.0.1/28", "fdfe:dcba:9876::1/126"}},
  };
  for (const auto& c : cases) {
    CoreOptions o = DefaultCoreOptions();
    o.EnableTun = true;
    o.IPv6Mode = c.mode;
    Json out = build(o, oneProxy());
    // Fatal, because the next check makes sense for a TUN inbound alone. TUN comes ahead of
    // "mixed-in" and "dns-in".
    ASSERT_EQ(out["inbounds"][0]["type"], "tun");
    EXPECT_EQ(out["inbounds"][0]["address"], c.addresses);
    EXPECT_EQ(tagsOf(out["inbounds"]), (std::vector<std::string>{"tun-in", "mixed-in", "dns-in"}));
  }
}

// Shows both what full config takes over and what it does not: the inbound is kept ahead of the
// built ones, while the input's route is ignored.
TEST(GenerateRuntimeOptions, FullConfigKeepsTheInputInboundsFirst) {
  CoreOptions o = DefaultCoreOptions();
  o.EnableFullConfig = true;
  Json input = withOutbounds({ss("A", "a.example")});
  input["inbounds"] = {
      {{"type", "socks"}, {"tag", "socks-in"}, {"listen", "127.0.0.1"}, {"listen_port", 1081}}};
  // Names an outbound that exists, so the different final outbound in the result shows that this
  // section was not read.
  input["route"] = {{"final", "A"}};
  Json out = build(o, input);
  EXPECT_EQ(tagsOf(out["inbounds"]), (std::vector<std::string>{"socks-in", "mixed-in", "dns-in"}));
  EXPECT_EQ(out["route"]["final"], "direct §hide§");
}

// Tags in a configuration must not repeat, so an input inbound is removed when the builder writes
// one with the same tag. The differing ports tell the two apart: 2080 comes from the input, 12334
// from the options.
TEST(GenerateRuntimeOptions, FullConfigInboundsGiveWayToTheBuiltOnesOfTheSameTag) {
  CoreOptions o = DefaultCoreOptions();
  o.EnableFullConfig = true;
  o.MixedPort = 12334;
  Json input = oneProxy();
  input["inbounds"] = {
      {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 2080}},
      {{"type", "socks"}, {"tag", "socks-in"}, {"listen", "127.0.0.1"}, {"listen_port", 1081}},
      {{"type", "direct"}, {"tag", "dns-in"}, {"listen", "127.0.0.1"}, {"listen_port", 5353}}};
  Json out = build(o, input);
  EXPECT_EQ(tagsOf(out["inbounds"]), (std::vector<std::string>{"socks-in", "mixed-in", "dns-in"}));
  EXPECT_EQ(findByTag(out["inbounds"], "mixed-in")->at("listen_port"), 12334);
  // The profile's TUN inbound stays unless the core builds its own.
  input["inbounds"] = {{{"type", "tun"}, {"tag", "tun-in"}, {"address", {"172.19.0.1/30"}}}};
  EXPECT_EQ(tagsOf(build(o, input)["inbounds"]),
            (std::vector<std::string>{"tun-in", "mixed-in", "dns-in"}));
  // The same input now loses its TUN inbound. The tags alone would look the same as before, so the
  // address shows whose it is: the input had one /30, the builder writes two addresses.
  o.EnableTun = true;
  Json tun = build(o, input);
  EXPECT_EQ(tagsOf(tun["inbounds"]), (std::vector<std::string>{"tun-in", "mixed-in", "dns-in"}));
  EXPECT_EQ(tun["inbounds"][0]["address"], Json({"172.19.0.1/28", "fdfe:dcba:9876::1/126"}));
}

// The whole array is compared because the order of the rules matters as much as their content. For
// "CN" the region's own sets go to "select" and everything outside it goes direct.
TEST(GenerateRuntimeOptions, RoutingRulesByOptionsAndRegion) {
  CoreOptions o = DefaultCoreOptions();
  o.BlockAds = true;
  o.BypassLAN = true;
  o.BlockQuic = true;
  o.EnableNTP = true;
  o.Region = "CN";
  Json out = build(o, withOutbounds({ss("A", "a.example")}));
  Json expected = Json::parse(R"([
    {"inbound":["dns-in"],"action":"hijack-dns"},
    {"port":[53],"action":"hijack-dns"},
    {"ip_cidr":["10.10.34.0/24"],"action":"route","outbound":"select"},
    {"rule_set":["geosite-category-ads-all"],"action":"route","outbound":"block §hide§"},
    {"rule_set":["geoip-cn"],"action":"route","outbound":"select"},
    {"rule_set":["geosite-cn","geosite-geolocation-cn","geosite-netease","geosite-bilibili"],"action":"route","outbound":"select"},
    {"rule_set":["geosite-geolocation-!cn"],"action":"route","outbound":"direct §hide§"},
    {"ip_is_private":true,"action":"route","outbound":"bypass §hide§"},
    {"domain":["time.cloudflare.com"],"action":"route","outbound":"direct §hide§"},
    {"network":["udp"],"port":[443],"action":"route","outbound":"block §hide§"}])");
  EXPECT_EQ(out["route"]["rules"], expected);
  EXPECT_EQ(out["ntp"]["server_port"], 123);
  EXPECT_EQ(out["ntp"]["interval"], "12h");
  // Without DNS routing no DNS rule is added for the test URL or the NTP server.
  EXPECT_FALSE(out["dns"]["rules"].is_array() &&
               std::any_of(out["dns"]["rules"].begin(), out["dns"]["rules"].end(),
                           [](const Json& r) { return r.value("rewrite_ttl", 0) == 30000; }));

  // Another region turns the direction round: foreign sites go to "select" and the region's sets
  // go direct. Index 4 is the first of these rules, after the two DNS hijacks, the address rule
  // and the ad rule.
  o.Region = "other";
  Json other = build(o, oneProxy());
  EXPECT_EQ(other["route"]["rules"][4]["rule_set"], Json({"geosite-geolocation-!cn"}));
  EXPECT_EQ(other["route"]["rules"][4]["outbound"], "select");
  EXPECT_EQ(other["route"]["rules"][5]["outbound"], "direct §hide§");
  EXPECT_EQ(other["route"]["rules"][6]["outbound"], "direct §hide§");
}

// Three kinds of host get a rule: proxy servers and the NTP server are resolved directly, the host
// of the test URL through the remote server. Only the last two rewrite the TTL.
TEST(GenerateRuntimeOptions, DnsRoutingRules) {
  CoreOptions o = DefaultCoreOptions();
  o.EnableDNSRouting = true;
  o.EnableNTP = true;
  // The port and path are there to show that the rule takes just the host, "probe.example".
  o.ConnectionTestUrl = "http://probe.example:8080/generate_204";
  Json rules = build(o, oneProxy())["dns"]["rules"];
  EXPECT_EQ(rules, Json::parse(R"([
    {"domain":["a.example"],"action":"route","server":"dns-direct"},
    {"domain":["probe.example"],"action":"route","server":"dns-remote","rewrite_ttl":30000},
    {"domain":["time.cloudflare.com"],"action":"route","server":"dns-direct","rewrite_ttl":30000}])"));
}

// The fake server and its rule are appended last, so the other DNS rules come first. The rule
// covers queries from "tun-in" alone, which is why TUN is switched on as well.
TEST(GenerateRuntimeOptions, FakeDns) {
  CoreOptions o = DefaultCoreOptions();
  o.EnableFakeDNS = true;
  o.EnableTun = true;
  Json dns = build(o, oneProxy())["dns"];
  EXPECT_EQ(dns["fakeip"]["enabled"], true);
  EXPECT_EQ(dns["servers"].back(), Json::parse(R"({"type":"fakeip","tag":"dns-fake"})"));
  EXPECT_EQ(
      dns["rules"].back(),
      Json::parse(
          R"({"inbound":["tun-in"],"action":"route","server":"dns-fake","disable_cache":true})"));
}

// Five outbounds lead to two rules. C and D have literal addresses and need no lookup.
// "shared.example" is used by A through B and by B itself; B cannot be asked to resolve its own
// host, so the direct rule wins. "other.example" is used through B alone and gets a DNS server of
// its own, tagged "dns-B".
TEST(GenerateRuntimeOptions, PerDetourDnsRules) {
  Json viaX = ss("A", "shared.example");
  viaX["detour"] = "B";
  Json input = withOutbounds(
      {viaX, ss("B", "shared.example"), ss("C", "192.0.2.1"), ss("D", "[2001:db8::1]")});
  Json e = ss("E", "other.example");
  e["detour"] = "B";
  input["outbounds"].push_back(e);
  Json out = build(DefaultCoreOptions(), input);
  Json rules = out["dns"]["rules"];
  ASSERT_EQ(rules.size(), 2u);
  // The host reached both through B and directly resolves directly; the other one through B.
  EXPECT_EQ(rules[0],
            Json::parse(R"({"domain":["shared.example"],"action":"route","server":"dns-direct"})"));
  EXPECT_EQ(rules[1],
            Json::parse(R"({"domain":["other.example"],"action":"route","server":"dns-B"})"));
  const Json* server = findByTag(out["dns"]["servers"], "dns-B");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ((*server)["detour"], "B");
  EXPECT_EQ((*server)["server"], "1.1.1.1");
}

// The rule for the proxy's host must stay ahead of the rule for the test URL, which is the one
// that goes to "dns-remote".
TEST(GenerateRuntimeOptions, PerDetourDnsRulesComeBeforeTheOthers) {
  CoreOptions o = DefaultCoreOptions();
  o.EnableDNSRouting = true;
  Json rules = build(o, withOutbounds({ss("A", "a.example")}))["dns"]["rules"];
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["domain"], Json({"a.example"}));
  EXPECT_EQ(rules[1]["server"], "dns-remote");
}

// The account values are filled by position, the private key first; later tests match that key or
// clear it. The mode is plain text, so a value the builder does not know can be passed too.
CoreOptions warpOptions(const std::string& mode) {
  CoreOptions o = DefaultCoreOptions();
  o.Warp.EnableWarp = true;
  o.Warp.Mode = mode;
  o.Warp.WireguardConfig = {"WARPKEY=", "172.16.0.2", "2606:4700:110:8a36::2", "PEERKEY=", "AQID"};
  return o;
}

// Traffic enters WARP, and WARP itself dials through "select". The input's shadowsocks entry with
// the same tag gives way to the built one, as the wireguard type shows.
TEST(GenerateRuntimeOptions, WarpOverProxy) {
  Json out = build(warpOptions("warp_over_proxy"),
                   withOutbounds({ss("A", "a.example"), ss("Tarnwick Warp", "old.example")}));
  EXPECT_EQ(tagsOf(out["outbounds"]),
            (std::vector<std::string>{"select", "auto", "Tarnwick Warp", "A", "direct §hide§",
                                      "direct-fragment §hide§", "bypass §hide§", "block §hide§"}));
  const Json* warp = findByTag(out["outbounds"], "Tarnwick Warp");
  EXPECT_EQ((*warp)["type"], "wireguard");
  EXPECT_EQ((*warp)["detour"], "select");
  // WARP is not a member here: it dials through this group, so choosing it would make a loop.
  EXPECT_EQ((*findByTag(out["outbounds"], "select"))["outbounds"], Json({"auto", "A"}));
  EXPECT_EQ(out["dns"]["servers"][0]["detour"], "Tarnwick Warp");
  // Index 2 is the first rule after the two DNS hijacks.
  EXPECT_EQ(out["route"]["rules"][2]["outbound"], "Tarnwick Warp");
}

// Here WARP dials directly and the proxies go through it. A had no detour and gets WARP, while B
// keeps its own, so its path is B, A, WARP, direct.
TEST(GenerateRuntimeOptions, ProxyOverWarp) {
  Json chained = ss("B", "b.example");
  chained["detour"] = "A";
  Json out =
      build(warpOptions("proxy_over_warp"),
            withOutbounds({ss("A", "a.example"), chained, ss("Tarnwick Warp", "o.example")}));
  EXPECT_EQ(tagsOf(out["outbounds"]),
            (std::vector<std::string>{"select", "auto", "Tarnwick Warp", "A", "B", "direct §hide§",
                                      "direct-fragment §hide§", "bypass §hide§", "block §hide§"}));
  EXPECT_EQ((*findByTag(out["outbounds"], "Tarnwick Warp"))["detour"], "direct §hide§");
  EXPECT_EQ((*findByTag(out["outbounds"], "A"))["detour"], "Tarnwick Warp");
  EXPECT_EQ((*findByTag(out["outbounds"], "B"))["detour"], "A");
  EXPECT_EQ(out["dns"]["servers"][0]["detour"], "select");
}

// When the input already has a WARP outbound, none is added, and the detours of the proxy, the DNS
// server and the route rule must stay as without WARP; a reference to the missing tag would break
// the configuration. Both modes are tried because they set different detours. The key "p1" is
// recognised as well as the one equal to the options' key.
TEST(GenerateRuntimeOptions, WarpAlreadyInTheProfileIsNotAddedAndNothingPointsAtIt) {
  for (const char* key : {"WARPKEY=", "p1"}) {
    for (const char* mode : {"proxy_over_warp", "warp_over_proxy"}) {
      Json wg = {{"type", "wireguard"},
                 {"tag", "my warp"},
                 {"server", "162.159.192.1"},
                 {"server_port", 2408},
                 {"local_address", {"172.16.0.2/32"}},
                 {"private_key", key},
                 {"peer_public_key", "PEERKEY="}};
      Json out = build(warpOptions(mode), withOutbounds({ss("A", "a.example"), wg}));
      EXPECT_EQ(findByTag(out["outbounds"], "Tarnwick Warp"), nullptr) << key << " " << mode;
      EXPECT_FALSE((*findByTag(out["outbounds"], "A")).contains("detour")) << key << " " << mode;
      EXPECT_EQ(out["dns"]["servers"][0]["detour"], "select") << key << " " << mode;
      EXPECT_EQ(out["route"]["rules"][2]["outbound"], "select") << key << " " << mode;
    }
  }
}

// Without a private key the WARP outbound cannot be made, and the build returns an error instead
// of going on without it.
TEST(GenerateRuntimeOptions, WarpFailureEndsTheBuild) {
  CoreOptions o = warpOptions("warp_over_proxy");
  o.Warp.WireguardConfig.PrivateKey.clear();
  auto out = GenerateRuntimeOptions(o, typed(oneProxy()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message.rfind("failed to generate warp config: ", 0), 0u)
      << out.error().message;
  // A mode outside the two adds nothing.
  Json none = build(warpOptions("other"), oneProxy());
  // The account is complete in this case, so it is the unknown mode alone that keeps WARP out, and
  // the build succeeds.
  EXPECT_EQ(findByTag(none["outbounds"], "Tarnwick Warp"), nullptr);
}

}  // namespace
}  // namespace tarnwick::config
