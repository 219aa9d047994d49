// The members each kind runs: an entry setting a member its kind does not run is refused at
// build time ("not supported: <key>"), and every member it runs is accepted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/box.h"
#include "engine/option/codec.h"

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
