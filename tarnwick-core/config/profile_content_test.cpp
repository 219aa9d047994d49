#include "tarnwick-core/config/profile_content.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/testing/temp_dir.h"
#include "tarnwick-core/config/engine_codec.h"
#include "tarnwick-core/config/legacy_compat.h"
#include "tarnwick-core/config/test_support.h"

namespace tarnwick::config {
namespace {

using namespace tarnwick::config::testing;
using Json = EngineConfig;

const char* kSs = R"({"type":"shadowsocks","tag":"A","server":"a.example","server_port":1,
                      "method":"aes-128-gcm","password":"p"})";

Json parsed(std::string_view content, const CoreOptions* options = nullptr) {
  auto text = ParseConfigContent(content, options);
  EXPECT_TRUE(text.has_value()) << content << "\n" << text.error().message;
  return text ? Json::parse(*text) : Json();
}

TEST(ParseConfigContent, OutboundShapesBecomeTheOutboundsList) {
  Json one = parsed(kSs);
  ASSERT_EQ(one["outbounds"].size(), 1u);
  EXPECT_EQ(one["outbounds"][0]["tag"], "A");
  Json list = parsed(std::string("[") + kSs + R"(,{"type":"direct","tag":"B"}])");
  EXPECT_EQ(tagsOf(list["outbounds"]), (std::vector<std::string>{"A", "B"}));
  // A null "outbounds" still makes the object one outbound (which the engine then rejects).
  auto nullOutbounds =
      ParseConfigContent(R"({"type":"direct","tag":"C","outbounds":null})", nullptr);
  ASSERT_FALSE(nullOutbounds);
  EXPECT_EQ(nullOutbounds.error().message,
            "[SingboxParser] unmarshal error: outbounds[0].outbounds: unknown field");
}

TEST(ParseConfigContent, OnlyOutboundsSurviveUnlessFullConfig) {
  std::string doc = std::string(R"({"log":{"level":"debug"},"dns":{"servers":[
      {"type":"udp","tag":"d","server":"1.1.1.1"}]},"route":{"final":"A","override_android_vpn":true},
      "outbounds":[)") +
                    kSs + "]}";
  Json slim = parsed(doc);
  EXPECT_FALSE(slim.contains("endpoints"));
  EXPECT_FALSE(slim.contains("dns"));
  EXPECT_FALSE(slim.contains("route"));
  EXPECT_FALSE(slim.contains("log"));
  CoreOptions full = DefaultCoreOptions();
  full.EnableFullConfig = true;
  Json whole = parsed(doc, &full);
  EXPECT_EQ(whole["log"]["level"], "debug");
  EXPECT_EQ(whole["route"]["final"], "A");
  EXPECT_FALSE(whole["route"].contains("override_android_vpn"));
  // The typed server reaches the older address form.
  EXPECT_EQ(whole["dns"]["servers"][0]["address"], "1.1.1.1");
}

TEST(ParseConfigContent, EndpointsStayWithTheOutboundsThatNameThem) {
  Json slim = parsed(std::string(R"({"dns":{},"outbounds":[)") + kSs + R"(,
      {"type":"selector","tag":"S","outbounds":["A","wg"]}],
      "endpoints":[{"type":"wireguard","tag":"wg","address":["10.0.0.2/32"],
        "private_key":"Fac6mPGNuXrA4yeWfcwXV6Sivd5Oca0blCCS8nSROEo=",
        "peers":[{"address":"127.0.0.1","port":1,"public_key":"9S4QLuG4AZjPJFaxIYCnHIiL0lJSpnAxxFKM/vwZZiM=",
                  "allowed_ips":["0.0.0.0/0"]}]}]})");
  EXPECT_EQ(tagsOf(slim["endpoints"]), (std::vector<std::string>{"wg"}));
  EXPECT_FALSE(slim.contains("dns"));
}

TEST(ParseConfigContent, CommentsAreSkipped) {
  Json out = parsed(R"(
    # profile-title: Test
    // another header line
    {"outbounds": [ /* the only one */
      {"type": "direct", "tag": "a#b//c"}  # trailing
    ]})");
  EXPECT_EQ(out["outbounds"][0]["tag"], "a#b//c");
  // Whatever follows the first value is ignored.
  EXPECT_EQ(parsed(std::string(kSs) + " trailing garbage")["outbounds"][0]["tag"], "A");
}

TEST(ParseConfigContent, Errors) {
  struct Case {
    const char* content;
    const char* error;  // prefix of the error
  } cases[] = {
      {R"("abc")", "[SingboxParser] Incorrect Json Format"},
      {"42", "[SingboxParser] Incorrect Json Format"},
      {"port: 7890\nmode: rule\n", "unable to determine config format"},
      {"", "unable to determine config format"},
      {"proxies: []\n", "[ClashParser] no outbounds found"},
      {"proxies:\n  - {name: a, type: snell, server: s, port: 1}\n",
       "[ClashParser] clash to engine conversion failed: proxy 0 \"a\": unsupported proxy type"},
      {R"({"type":"direct","tag":"A","bogus":1})", "[SingboxParser] unmarshal error: outbounds[0]"},
      {R"({"type":"socks","tag":"A","server":"s","server_port":1,"detour":"nowhere"})",
       "[SingboxParser] not a valid engine configuration: "},
  };
  for (const auto& c : cases) {
    auto out = ParseConfigContent(c.content, nullptr);
    ASSERT_FALSE(out) << c.content;
    EXPECT_EQ(out.error().message.rfind(c.error, 0), 0u)
        << c.content << " -> " << out.error().message;
  }
}

// Text neither reader takes says why for each: where the JSON broke and what the YAML reader
// found.
TEST(ParseConfigContent, FormatErrorCarriesEachReadersReason) {
  struct Case {
    const char* content;
    const char* json;  // the JSON part, up to its line
    const char* yaml;  // the YAML part
  } cases[] = {
      {"{\"outbounds\": [\n  {\"type\": \"direct\",\n", "unexpected end of input", "not YAML: "},
      {"proxies:\n  - {name: a, type: ss\n  - b: [\n", "syntax error", "not YAML: "},
      {"proxy-providers:\n  p1: {type: http, url: \"http://127.0.0.1/p\"}\n", "syntax error",
       "the servers are in proxy-providers, which are not read"},
  };
  for (const auto& c : cases) {
    auto out = ParseConfigContent(c.content, nullptr);
    ASSERT_FALSE(out) << c.content;
    const std::string& m = out.error().message;
    const std::string head = "unable to determine config format: JSON: ";
    ASSERT_EQ(m.rfind(head, 0), 0u) << m;
    const auto yamlAt = m.find("; YAML: ");
    ASSERT_NE(yamlAt, std::string::npos) << m;
    const std::string json = m.substr(head.size(), yamlAt - head.size());
    EXPECT_NE(json.find(c.json), std::string::npos) << m;
    EXPECT_NE(json.find(" at line "), std::string::npos) << m;
    EXPECT_EQ(json.find("json.exception"), std::string::npos) << m;
    EXPECT_EQ(m.substr(yamlAt + 8).rfind(c.yaml, 0), 0u) << m;
  }
  // The line is the one the JSON broke on.
  auto truncated = ParseConfigContent("{\n\"a\": 1,\n\"b\": ", nullptr);
  ASSERT_FALSE(truncated);
  EXPECT_NE(truncated.error().message.find(" at line 3;"), std::string::npos)
      << truncated.error().message;
}

// A subscription's rule providers name their lists by URL, in the flow mappings templates write
// ({type: http, url: https://…, path: ./x.yaml}). The "//" of a URL is text wherever it stands, so
// seventy of them on seventy lines read as seventy flat mappings, not as mappings left open. The
// same subscription in block style, in JSON syntax and with comments of each syntax reads alike.
TEST(ParseConfigContent, UrlsInFlowMappingsAreNoComments) {
  const int kProviders = 70;
  const std::string proxy =
      "{name: a, type: ss, server: s.example, port: 1, cipher: aes-128-gcm, password: p}";
  auto url = [](int i) { return "https://h.example/rules/r" + std::to_string(i) + ".yaml"; };
  std::string flow = "proxies:\n  - " + proxy + "\nrule-providers:\n";
  std::string block =
      "proxies:\n  - name: a\n    type: ss\n    server: s.example\n"
      "    port: 1\n    cipher: aes-128-gcm\n    password: p\n"
      "rule-providers:\n";
  std::string commented = "# subscription\nproxies: # servers\n  - " + proxy +
                          " # one\n"
                          "rule-providers: # lists\n";
  std::string quoted = "proxies:\n  - " + proxy + "\nrule-providers:\n";
  Json json = {{"proxies",
                {{{"name", "a"},
                  {"type", "ss"},
                  {"server", "s.example"},
                  {"port", 1},
                  {"cipher", "aes-128-gcm"},
                  {"password", "p"}}}},
               {"rule-providers", Json::object()}};
  for (int i = 0; i < kProviders; ++i) {
    const std::string name = "r" + std::to_string(i);
    flow += "  " + name + ": { type: http, behavior: domain, url: " + url(i) + ", path: ./" + name +
            ".yaml, interval: 86400 }\n";
    block +=
        "  " + name + ":\n    type: http\n    url: " + url(i) + "\n    path: ./" + name + ".yaml\n";
    commented += "  " + name + ": {type: http, url: " + url(i) + ", path: ./" + name +
                 ".yaml} # https://h.example/about\n";
    quoted += "  " + name + ": {type: http, url: '" + url(i) + "', path: './" + name + ".yaml'}\n";
    json["rule-providers"][name] = {{"type", "http"}, {"url", url(i)}, {"path", "./" + name}};
  }
  std::string jsonCommented = "// subscription\n" + json.dump(1);
  jsonCommented.insert(jsonCommented.find("\"rule-providers\""), "/* lists */ // of rules\n");
  const std::pair<const char*, std::string> cases[] = {
      {"flow mappings", flow},      {"block style", block},
      {"with comments", commented}, {"single-quoted", quoted},
      {"JSON syntax", json.dump()}, {"JSON with comments", jsonCommented},
  };
  const Json want = parsed(flow);
  ASSERT_EQ(tagsOf(want["outbounds"]), std::vector<std::string>{"a"});
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parsed(text), want);
    auto options = ParseConfigContentToOptions(text, nullptr);
    EXPECT_TRUE(options) << options.error().message;
  }
}

// A failure of the JSON reader, syntax or depth, ends nothing: the YAML reader is asked next, and
// only where it fails too does the message give each reader's reason.
TEST(ParseConfigContent, AFailedJsonReadLeavesTheYamlReaderItsTurn) {
  const std::string proxy =
      "proxies:\n  - {name: a, type: ss, server: s.example, port: 1, cipher: aes-128-gcm, "
      "password: p}\n";
  struct Case {
    const char* name;
    std::string content;
    const char* error;  // null when it converts
  } cases[] = {
      // A plain YAML scalar may hold brackets, which JSON text counts as open arrays.
      {"deep as JSON, valid YAML", proxy + "note: a" + std::string(70, '[') + "\n", nullptr},
      {"deep in both", std::string(100, '[') + std::string(100, ']'),
       "unable to determine config format: JSON: nesting too deep: the document has more than 64 "
       "levels; YAML: nesting too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = ParseConfigContent(c.content, nullptr);
    auto options = ParseConfigContentToOptions(c.content, nullptr);
    if (c.error == nullptr) {
      EXPECT_TRUE(text) << text.error().message;
      EXPECT_TRUE(options) << options.error().message;
      continue;
    }
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message.rfind(c.error, 0), 0u) << text.error().message;
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().message, text.error().message);
  }
}

// The corpus's Clash forms keep the servers they should, and what the legacy path builds of each
// passes the engine's check.
TEST(ParseConfigContent, CorpusClashFormsKeepTheirServers) {
  struct Case {
    const char* file;
    std::vector<std::string> tags;
    std::vector<std::string> leftOut;
  } cases[] = {
      {"clash-port-hopping.yaml", {"ss", "hy2-hopping"}, {}},
      {"clash-quic-fingerprint.yaml", {"ss", "hy2", "hy", "tuic"}, {}},
      {"clash-network-raw.yaml", {"ss", "vless-raw", "vmess-raw"}, {}},
      {"clash-dns-proxy.yaml", {"ss"}, {}},
      {"clash-dialer-left-out.yaml", {"ss"}, {"chained", "front"}},
      {"clash-rule-providers.yaml", {"ss"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string content = readTestdata(std::string("corpus/") + c.file);
    std::vector<LeftOutServer> leftOut;
    auto text = ParseConfigContent(content, nullptr, &leftOut);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(tagsOf(Json::parse(*text)["outbounds"]), c.tags);
    std::vector<std::string> leftOutTags;
    for (const auto& s : leftOut) leftOutTags.push_back(s.tag);
    EXPECT_EQ(leftOutTags, c.leftOut);
    auto built = ConvertLegacyContentToRuntimeOptions(content, nullptr);
    ASSERT_TRUE(built) << built.error().message;
    EXPECT_TRUE(passesEngineCheck(*built));
  }
}

// A Clash list converts what it can: one proxy the converter cannot take leaves the others.
TEST(ParseConfigContent, ClashProxyThatCannotConvertIsLeftOut) {
  Json out = parsed(
      "proxies:\n  - {name: a, type: snell, server: s, port: 1}\n"
      "  - {name: b, type: socks5, server: 127.0.0.1, port: 1080}\n");
  ASSERT_EQ(out["outbounds"].size(), 1u);
  EXPECT_EQ(out["outbounds"][0]["tag"], "b");
}

TEST(ParseConfigContent, OutboundsKeepOrderAndContent) {
  Json in = Json::array();
  for (int i = 0; i < 7; ++i) {
    in.push_back({{"type", "socks"},
                  {"tag", "n" + std::to_string(i)},
                  {"server", "s.example"},
                  {"server_port", 1000 + i}});
  }
  Json out = parsed(in.dump());
  EXPECT_EQ(out["outbounds"], in);
}

// A long profile of mixed kinds, with groups and detours naming its servers and the sections
// around its outbounds kept: its text is the one the engine's codec writes when it holds the
// whole configuration typed at once.
TEST(ParseConfigContent, LongProfileGivesTheTextOfTheWholeTypedConfiguration) {
  std::mt19937 random(20261217);
  auto token = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    return s;
  };
  Json outbounds = Json::array();
  const int kServers = 3000;
  for (int i = 0; i < kServers; ++i) {
    std::string tag = "s" + std::to_string(i) + "-" + token(4);
    Json server = {
        {"tag", tag}, {"server", token(8) + ".example"}, {"server_port", 1 + random() % 65535}};
    switch (random() % 4) {
      case 0:
        server.update(
            {{"type", "shadowsocks"}, {"method", "aes-256-gcm"}, {"password", token(16)}});
        break;
      case 1:
        server.update({{"type", "vmess"},
                       {"uuid", token(32)},
                       {"alter_id", random() % 3},
                       {"tls", {{"enabled", true}, {"server_name", token(6)}}},
                       {"transport", {{"type", "ws"}, {"path", "/" + token(5)}}}});
        break;
      case 2:
        server.update({{"type", "trojan"},
                       {"password", token(12)},
                       {"multiplex", {{"enabled", true}, {"max_connections", 4}}}});
        break;
      default:
        server.update({{"type", "socks"}, {"version", "5"}, {"username", token(5)}});
        if (i > 0) server["detour"] = outbounds[random() % i]["tag"];
    }
    outbounds.push_back(std::move(server));
  }
  Json members = Json::array();
  for (int i = 0; i < kServers; i += 7) members.push_back(outbounds[i]["tag"]);
  outbounds.push_back({{"type", "selector"}, {"tag", "proxy"}, {"outbounds", members}});
  outbounds.push_back({{"type", "urltest"}, {"tag", "auto"}, {"outbounds", members}});
  Json document = {
      {"log", {{"level", "warn"}}},
      {"dns", {{"servers", {{{"tag", "d"}, {"address", "udp://127.0.0.1"}}}}}},
      {"outbounds", outbounds},
      {"route",
       {{"rules", {{{"domain", {"a.example"}}, {"outbound", "auto"}}}}, {"final", "proxy"}}}};
  CoreOptions full = DefaultCoreOptions();
  full.EnableFullConfig = true;
  auto text = ParseConfigContent(document.dump(), &full);
  ASSERT_TRUE(text) << text.error().message;

  auto normalized = NormalizeConfigForLegacyEngine(document.dump());
  ASSERT_TRUE(normalized) << normalized.error().message;
  auto typed = DecodeEngineOptions(*normalized);
  ASSERT_TRUE(typed) << typed.error().message;
  ASSERT_EQ(typed->outbounds.size(), static_cast<std::size_t>(kServers + 2));
  ASSERT_TRUE(CheckEngineOptions(*typed));
  auto whole = EncodeEngineOptions(*typed);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*text, *whole);

  // Spaces, comments and a repeated "outbounds" member (the last one counts) give the same text.
  std::string spaced = document.dump(1);
  spaced.insert(1, "\"outbounds\": [{\"type\": \"direct\"}], # replaced below\n");
  auto list = spaced.find("\"outbounds\": [", 2);
  spaced.insert(list + 14, " // the servers\n");
  spaced.insert(spaced.find("},", list) + 2, " /* the next */ ");
  auto again = ParseConfigContent(spaced, &full);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *text);
}

TEST(ParseConfigContent, ClashSubscription) {
  Json out = parsed(readTestdata("clash_profile.yaml"));
  EXPECT_EQ(tagsOf(out["outbounds"]),
            (std::vector<std::string>{"HK ss", "JP vmess §default§", "US trojan", "SG hy2"}));
  EXPECT_EQ(out["outbounds"][1]["transport"]["type"], "ws");
}

// A Clash subscription is told by its members whatever its syntax: in JSON it converts as in
// YAML, and the legacy path's result passes the engine's check.
TEST(ParseConfigContent, ClashInJsonSyntaxConvertsAsItsYamlDoes) {
  const std::string yaml =
      "proxies:\n"
      "  - {name: a, type: ss, server: s.example, port: 1, cipher: aes-128-gcm, password: p,"
      " dialer-proxy: b}\n"
      "  - {name: b, type: anytls, server: t.example, port: 443, password: q}\n"
      "  - {name: c, type: vless, server: v.example, port: 443, uuid: word, tls: true}\n"
      "proxy-groups:\n  - {name: g, type: select, proxies: [a, b, c]}\n";
  const std::string json = R"({"proxies": [
      {"name": "a", "type": "ss", "server": "s.example", "port": 1, "cipher": "aes-128-gcm",
       "password": "p", "dialer-proxy": "b"},
      {"name": "b", "type": "anytls", "server": "t.example", "port": 443, "password": "q"},
      {"name": "c", "type": "vless", "server": "v.example", "port": 443, "uuid": "word",
       "tls": true}],
    "proxy-groups": [{"name": "g", "type": "select", "proxies": ["a", "b", "c"]}]})";
  Json fromJson = parsed(json);
  EXPECT_EQ(fromJson, parsed(yaml));
  EXPECT_EQ(tagsOf(fromJson["outbounds"]), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(fromJson["outbounds"][0]["detour"], "b");
  EXPECT_EQ(fromJson["outbounds"][2]["uuid"], "a5f3ee82-f32b-57f8-8210-79f2863ef9b8");
  auto built = ConvertLegacyContentToRuntimeOptions(json, nullptr);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_TRUE(passesEngineCheck(*built));

  // Which members decide: engine members win over Clash ones.
  struct Case {
    const char* name;
    std::string content;
    const char* error;  // "" when it converts
  } cases[] = {
      {"proxy groups alone", R"({"proxy-groups": []})", "[ClashParser] no proxies list"},
      {"proxies beside outbounds", std::string(R"({"proxies": [], "outbounds": [)") + kSs + "]}",
       ""},
      {"proxies beside a route", R"({"proxies": [], "route": {}})", "missing outbound type"},
  };
  for (const auto& c : cases) {
    auto out = ParseConfigContent(c.content, nullptr);
    if (*c.error == '\0') {
      EXPECT_TRUE(out) << c.name << ": " << out.error().message;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_NE(out.error().message.find(c.error), std::string::npos)
          << c.name << ": " << out.error().message;
    }
  }
}

// The conversion a start uses decodes the profile once into the typed model: for every shape of
// content it is the model of the text the profile file keeps, and it fails with the same message.
TEST(ParseConfigContentToOptions, GivesTheTypedModelOfTheTextConversion) {
  CoreOptions full = DefaultCoreOptions();
  full.EnableFullConfig = true;
  const std::string fullDoc = std::string(R"({"log":{"level":"debug"},"dns":{"servers":[
      {"type":"udp","tag":"d","server":"1.1.1.1"}],"rules":[{"domain":["x.example"],
      "action":"route","server":"d"}]},"route":{"final":"A","default_network_strategy":"x"},
      "inbounds":[{"type":"mixed","tag":"in","listen_port":1}],"outbounds":[)") +
                              kSs + "]}";
  struct Case {
    const char* name;
    std::string content;
    const CoreOptions* options;
  } cases[] = {
      {"one outbound", kSs, nullptr},
      {"list with comments",
       std::string("// servers\n[") + kSs + R"(, /* b */ {"type":"direct","tag":"B"}])", nullptr},
      {"servers of a whole profile", fullDoc, nullptr},
      {"whole profile", fullDoc, &full},
      {"text after the profile", fullDoc + " [1] trailing", nullptr},
      {"deep text after the profile", fullDoc + std::string(200, '['), nullptr},
      {"repeated outbounds member",
       std::string(R"({"outbounds":[{"type":"direct","tag":"X"}],"log":{},"outbounds":[)") + kSs +
           "]}",
       nullptr},
      {"outbounds not a list", R"({"outbounds":{"type":"direct","tag":"A"}})", nullptr},
      {"null outbounds member", R"({"type":"direct","tag":"A","outbounds":null})", nullptr},
      {"escape in a string", R"({"outbounds":[{"type":"direct","tag":"\u0041"}]})", nullptr},
      {"refused number", R"({"outbounds":[{"type":"direct","tag":"A","routing_mark":-1}]})",
       nullptr},
      {"endpoints beside the outbounds",
       std::string(R"({"endpoints":[],"outbounds":[)") + kSs + "]}", nullptr},
      {"shared tags", std::string("[") + kSs + R"(,{"type":"direct","tag":"A"}])", nullptr},
      {"clash", readTestdata("clash_profile.yaml"), nullptr},
      {"clash with a proxy left out", readTestdata("corpus/clash-proxies.yaml"), nullptr},
      {"clash in JSON syntax", readTestdata("corpus/clash-json-syntax.json"), nullptr},
      {"clash with merge keys", readTestdata("corpus/clash-merge-keys.yaml"), nullptr},
      {"clash in JSON syntax without proxies", R"({"proxy-groups":[]})", nullptr},
      {"not an object", R"("abc")", nullptr},
      {"not a format", "port: 7890\nmode: rule\n", nullptr},
      {"no clash proxies", "proxies: []\n", nullptr},
      {"unknown field", R"({"type":"direct","tag":"A","bogus":1})", nullptr},
      {"refused by the check",
       R"({"type":"socks","tag":"A","server":"s","server_port":1,"detour":"nowhere"})", nullptr},
      {"too deep", std::string(200, '[') + std::string(200, ']'), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = ParseConfigContent(c.content, c.options);
    auto options = ParseConfigContentToOptions(c.content, c.options);
    ASSERT_EQ(text.has_value(), options.has_value())
        << (text ? options.error().message : text.error().message);
    if (!text) {
      EXPECT_EQ(options.error().message, text.error().message);
      continue;
    }
    auto decoded = DecodeEngineOptions(*text);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*options, *decoded);
  }
}

// A Clash subscription through the whole legacy path: conversion, normalisation, the engine's
// codec and the legacy builder, whose output the engine accepts.
TEST(ConvertLegacyContentToRuntimeOptions, ClashSubscriptionEndToEnd) {
  CoreOptions o = DefaultCoreOptions();
  o.EnableTun = true;
  o.EnableFakeDNS = true;
  o.EnableDNSRouting = true;
  auto out = ConvertLegacyContentToRuntimeOptions(readTestdata("clash_profile.yaml"), &o);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(passesEngineCheck(*out));
  Json built = document(*out);
  std::vector<std::string> tags = tagsOf(built["outbounds"]);
  EXPECT_EQ(tags[0], "select");
  EXPECT_EQ(built["outbounds"][0]["default"], "JP vmess §default§");
  EXPECT_NE(std::find(tags.begin(), tags.end(), "SG hy2"), tags.end());
  // Round trip through the engine's text form is stable.
  auto text = ToJson(*out);
  ASSERT_TRUE(text);
  auto again = DecodeEngineOptions(*text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *out);
  EXPECT_EQ(*ToJson(*again), *text);
}

TEST(ConvertLegacyContentToRuntimeOptions, ErrorsPassUnchanged) {
  auto out = ConvertLegacyContentToRuntimeOptions("proxies: []", nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message.rfind("[ClashParser] no outbounds found", 0), 0u);
  CoreOptions o = DefaultCoreOptions();
  o.RemoteDnsAddress = "";
  out = ConvertLegacyContentToRuntimeOptions(kSs, &o);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "build dns-remote: empty server address");
}

class ParseConfigFile : public ::testing::Test {
 protected:
  base::testing::TempDir temp_{"parsecfg"};
  std::filesystem::path dir_ = temp_.path();
};

TEST_F(ParseConfigFile, ReadsTheFileAndLeavesTheCurrentDirectory) {
  auto before = std::filesystem::current_path();
  std::filesystem::create_directories(dir_ / "profiles");
  std::ofstream(dir_ / "profiles" / "p.json") << kSs;
  auto out = ParseConfig((dir_ / "profiles" / "p.json").string());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(Json::parse(*out)["outbounds"][0]["tag"], "A");
  EXPECT_EQ(std::filesystem::current_path(), before);
  auto missing = ParseConfig((dir_ / "nope" / "q.json").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(std::filesystem::current_path(), before);
}

}  // namespace
}  // namespace tarnwick::config
