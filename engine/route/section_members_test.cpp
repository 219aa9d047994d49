// Every member of the route, DNS, rule-set and API sections that the configuration model decodes
// is run, accepted (it tunes nothing here) or refused when the instance is built: a refused one
// names its path.
#include <gtest/gtest.h>

#include <string>

#include "engine/box.h"
#include "engine/testing/box_config.h"
#include "base/testing/temp_dir.h"

namespace engine {
namespace {

// Builds an instance from `document` (the log quiet) and gives the build error, or "" when it
// builds.
std::string sectionBuildError(nlohmann::json document) {
  document["log"] = {{"disabled", true}};
  try {
    auto box = Box::create(testing::configFrom(document));
    box->close();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(SectionMembers, RouteDnsRuleSetsAndApiRefuseWhatTheyDoNotRun) {
  base::testing::TempDir dir("section-members");
  const std::string local = (dir.path() / "set.json").string();
  const auto route = [](nlohmann::json rule) {
    return nlohmann::json{{"route", {{"rules", {rule}}}}};
  };
  const auto dnsRule = [](nlohmann::json rule) {
    return nlohmann::json{
        {"dns", {{"servers", {{{"type", "local"}, {"tag", "l"}}}}, {"rules", {rule}}}}};
  };
  const auto server = [](nlohmann::json s) { return nlohmann::json{{"dns", {{"servers", {s}}}}}; };
  struct Row {
    const char* name;
    nlohmann::json document;
    std::string refused;  // "" when the document builds
  } rows[] = {
      {"route matchers run",
       route({{"domain_suffix", "a.test"},
              {"port_range", "1:9"},
              {"ip_is_private", true},
              {"clash_mode", "rule"},
              {"outbound", "direct"}}),
       ""},
      {"route sniff with its time-out", route({{"action", "sniff"}, {"timeout", "1s"}}), ""},
      {"route resolve through a named server",
       nlohmann::json{
           {"dns", {{"servers", {{{"type", "local"}, {"tag", "l"}}}}}},
           {"route",
            {{"rules", {{{"action", "resolve"}, {"server", "l"}, {"strategy", "ipv4_only"}}}}}}},
       ""},
      {"route resolve without its cache, with a TTL and a client subnet",
       nlohmann::json{{"dns", {{"servers", {{{"type", "local"}, {"tag", "l"}}}}}},
                      {"route",
                       {{"rules",
                         {{{"action", "resolve"},
                           {"server", "l"},
                           {"disable_cache", true},
                           {"rewrite_ttl", 30},
                           {"client_subnet", "10.1.2.0/24"}}}}}}},
       ""},
      {"route resolve with a client subnet that is no prefix",
       nlohmann::json{
           {"dns", {{"servers", {{{"type", "local"}, {"tag", "l"}}}}}},
           {"route",
            {{"rules", {{{"action", "resolve"}, {"server", "l"}, {"client_subnet", "10.1/99"}}}}}}},
       "route.rules[0].client_subnet: not an IP address or prefix"},
      {"route resolve without the optimistic cache",
       nlohmann::json{
           {"dns", {{"servers", {{{"type", "local"}, {"tag", "l"}}}}}},
           {"route",
            {{"rules",
              {{{"action", "resolve"}, {"server", "l"}, {"disable_optimistic_cache", true}}}}}}},
       ""},
      {"route forged TLS greeting",
       route({{"action", "route-options"}, {"tls_spoof", "cover.test"}}),
       "not supported: route.rules[0].tls_spoof"},
      {"route forged TLS greeting's method",
       route({{"action", "route-options"}, {"tls_spoof_method", "x"}}),
       "not supported: route.rules[0].tls_spoof_method"},
      {"route program and user matchers",
       route({{"process_name", "curl"},
              {"process_path", "/usr/bin/curl"},
              {"process_path_regex", "^/usr/"},
              {"user", "root"},
              {"user_id", 0},
              {"outbound", "direct"}}),
       ""},
      {"route package matcher", route({{"package_name", "com.example"}, {"outbound", "direct"}}),
       "not supported: route.rules[0].package_name"},
      {"route hello splitting",
       route({{"action", "route-options"},
              {"tls_fragment", true},
              {"tls_record_fragment", true},
              {"tls_fragment_fallback_delay", "100ms"}}),
       ""},
      // Accepted with a warning: they tune nothing the engine has here.
      {"route options that tune UDP flows",
       route({{"action", "route-options"}, {"udp_connect", true}, {"udp_timeout", "1m"}}), ""},
      {"nested rule with an action",
       route({{"type", "logical"},
              {"mode", "or"},
              {"rules", {{{"port", 1}, {"outbound", "direct"}}}},
              {"outbound", "direct"}}),
       "not supported: route.rules[0].rules[0].outbound"},
      {"dns rule runs", dnsRule({{"domain", "a.test"}, {"query_type", "A"}, {"server", "l"}}), ""},
      {"dns rule on answers", dnsRule({{"ip_cidr", "10.0.0.0/8"}, {"server", "l"}}),
       "not supported: dns.rules[0].ip_cidr"},
      {"dns reject without its counter", dnsRule({{"action", "reject"}, {"no_drop", true}}), ""},
      {"dns rule on DNSSEC queries", dnsRule({{"query_dnssec", true}, {"server", "l"}}),
       "not supported: dns.rules[0].query_dnssec"},
      {"dns rule on the query's client subnet",
       dnsRule({{"query_client_subnet", {"10.0.0.0/24"}}, {"server", "l"}}),
       "not supported: dns.rules[0].query_client_subnet"},
      {"udp server dialer",
       server({{"type", "udp"}, {"tag", "u"}, {"server", "127.0.0.1"}, {"detour", "direct"}}), ""},
      {"udp server fast open",
       server({{"type", "udp"}, {"tag", "u"}, {"server", "127.0.0.1"}, {"tcp_fast_open", true}}),
       "not supported: dns.servers[0].tcp_fast_open"},
      {"resolver cache switch",
       nlohmann::json{{"dns",
                       {{"servers",
                         {{{"type", "local"}, {"tag", "l"}},
                          {{"type", "tcp"},
                           {"tag", "t"},
                           {"server", "dns.test"},
                           {"domain_resolver", {{"server", "l"}, {"disable_cache", true}}}}}}}}},
       ""},
      {"local server interface",
       server({{"type", "local"}, {"tag", "l"}, {"bind_interface", "eth0"}}),
       "not supported: dns.servers[0].bind_interface"},
      {"legacy fallback delay",
       server({{"tag", "x"}, {"address", "127.0.0.1"}, {"address_fallback_delay", "1s"}}), ""},
      {"local set",
       nlohmann::json{
           {"route", {{"rule_set", {{{"type", "local"}, {"tag", "s"}, {"path", local}}}}}}},
       ""},
      {"route network choice of mobile platforms",
       nlohmann::json{{"route", {{"default_network_strategy", "fallback"}}}}, ""},
      {"route lookups of LAN devices", nlohmann::json{{"route", {{"find_neighbor", true}}}}, ""},
      {"route DHCP leases of LAN devices",
       nlohmann::json{{"route", {{"dhcp_lease_files", {"/var/lib/misc/dnsmasq.leases"}}}}}, ""},
      {"v2ray statistics api",
       nlohmann::json{{"experimental", {{"v2ray_api", {{"listen", "127.0.0.1:0"}}}}}}, ""},
      {"dns rule on the query's family and source",
       dnsRule({{"ip_version", 6}, {"source_port", 5353}, {"server", "l"}}), ""},
      {"dns answer with authority records",
       dnsRule(
           {{"domain", "a.test"}, {"action", "predefined"}, {"ns", "a.test. 60 IN NS ns.a.test."}}),
       ""},
      {"dns query time limit",
       nlohmann::json{
           {"dns", {{"timeout", "2s"}, {"servers", {{{"type", "local"}, {"tag", "l"}}}}}}},
       ""},
      {"local server's LAN names",
       nlohmann::json{
           {"dns",
            {{"servers", {{{"type", "local"}, {"tag", "l"}, {"neighbor_domain", {"lan"}}}}}}}},
       ""},
      {"dns cache size and the local server's implementation",
       nlohmann::json{{"dns",
                       {{"cache_capacity", 2048},
                        {"servers", {{{"type", "local"}, {"tag", "l"}, {"prefer_go", true}}}}}}},
       ""},
      {"route defaults that run",
       nlohmann::json{
           {"route", {{"default_interface", "lo"}, {"find_process", true}, {"default_mark", 255}}}},
       ""},
      {"dns rule on the protocol that asked", dnsRule({{"protocol", "dns"}, {"server", "l"}}), ""},
      {"route rule on the source's host name",
       route({{"source_hostname", "laptop"}, {"outbound", "direct"}}),
       "not supported: route.rules[0].source_hostname"},
      {"dns optimistic cache and the rules' time limits",
       nlohmann::json{{"dns",
                       {{"optimistic", {{"enabled", true}, {"timeout", "1h"}}},
                        {"servers", {{{"type", "local"}, {"tag", "l"}}}},
                        {"rules",
                         {{{"domain", "a.test"},
                           {"server", "l"},
                           {"timeout", "2s"},
                           {"disable_optimistic_cache", true}}}}}}},
       ""},
      {"dns rules racing on answers",
       dnsRule({{"domain", "a.test"}, {"server", "l"}, {"race", true}}),
       "not supported: dns.rules[0].race"},
      {"route resolve with its time limit",
       nlohmann::json{
           {"dns", {{"servers", {{{"type", "local"}, {"tag", "l"}}}}}},
           {"route", {{"rules", {{{"action", "resolve"}, {"server", "l"}, {"timeout", "3s"}}}}}}},
       ""},
      {"local sets by a list of tags, each named by the rules",
       nlohmann::json{{"route",
                       {{"rule_set",
                         {{{"type", "local"},
                           {"tag", {"set-a", "set-b"}},
                           {"path", (dir.path() / "{tag}.json").string()}}}},
                        {"rules",
                         {{{"rule_set", "set-a"}, {"outbound", "direct"}},
                          {{"rule_set", "set-b"}, {"outbound", "direct"}}}}}}},
       ""},
      {"a remote set's own HTTP client",
       nlohmann::json{{"route",
                       {{"rule_set",
                         {{{"type", "remote"},
                           {"tag", "r"},
                           {"url", "http://127.0.0.1:9/r.srs"},
                           {"http_client", "c"}}}}}}},
       "not supported: route.rule_set[0].http_client"},
      {"route default HTTP client", nlohmann::json{{"route", {{"default_http_client", "c"}}}},
       "not supported: route.default_http_client"},
      {"shared HTTP clients", nlohmann::json{{"http_clients", {{{"tag", "c"}}}}},
       "not supported: http_clients"},
      {"the system's certificate store", nlohmann::json{{"certificate", {{"store", "system"}}}},
       ""},
      {"a browser's certificate store", nlohmann::json{{"certificate", {{"store", "mozilla"}}}},
       "not supported: certificate.store"},
      {"cache file's DNS store",
       nlohmann::json{
           {"experimental", {{"cache_file", {{"enabled", false}, {"store_dns", true}}}}}},
       ""},
      {"schema pointer for editors", nlohmann::json{{"$schema", "https://schemas.test/c.json"}},
       ""},
      {"api ui download",
       nlohmann::json{{"experimental",
                       {{"clash_api",
                         {{"external_controller", "127.0.0.1:0"},
                          {"external_ui_download_url", "http://127.0.0.1/ui.zip"}}}}}},
       ""},
  };
  for (const auto& row : rows) {
    const std::string error = sectionBuildError(row.document);
    if (row.refused.empty()) {
      EXPECT_EQ(error, "") << row.name;
    } else {
      EXPECT_NE(error.find(row.refused), std::string::npos) << row.name << ": " << error;
    }
  }
}

// A member that tunes nothing here builds and is noted once at warning level, however many
// entries set it; the entries themselves are built as if it were not there.
TEST(SectionMembers, AcceptedMembersAreLoggedOnceAsWarnings) {
  const struct Row {
    const char* name;
    nlohmann::json document;
    std::string note;  // part of the one warning
  } rows[] = {
      {"two outbounds set the same dial member",
       {{"outbounds",
         {{{"type", "direct"}, {"tag", "a"}, {"reuse_addr", true}},
          {{"type", "direct"}, {"tag", "b"}, {"reuse_addr", true}}}}},
       "outbounds[0].reuse_addr has no effect and is accepted: an outgoing socket has no "
       "listening address to share"},
      {"a nested member",
       {{"outbounds",
         {{{"type", "trojan"},
           {"tag", "t"},
           {"server", "127.0.0.1"},
           {"server_port", 443},
           {"password", "pw"},
           {"tls", {{"enabled", true}, {"kernel_rx", true}}}}}}},
       "outbounds[0].tls.kernel_rx has no effect"},
      {"a rule inside a logical rule",
       {{"route",
         {{"rules",
           {{{"type", "logical"},
             {"mode", "or"},
             {"rules", {{{"port", 1}, {"udp_connect", true}}}},
             {"action", "route-options"}}}}}}},
       "route.rules[0].rules[0].udp_connect has no effect"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> warnings;
    BoxOptions options;
    options.platformWriter = [&](log::Level level, const std::string& line) {
      if (level == log::Level::kWarn && line.find("has no effect") != std::string::npos)
        warnings.push_back(line);
    };
    nlohmann::json document = row.document;
    document["log"] = {{"level", "warn"}};
    auto box = Box::create(testing::configFrom(document), std::move(options));
    box->close();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(row.note), std::string::npos) << warnings[0];
  }
}

}  // namespace
}  // namespace engine
