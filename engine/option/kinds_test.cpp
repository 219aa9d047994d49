// The kinds registry: every registered type decodes from a bare {"type", "tag"} object into a
// record that encodes back under the same type, and the kinds profiles use are all there.
#include "engine/option/kinds.h"

#include <gtest/gtest.h>

#include "engine/option/codec.h"

namespace engine::option {
namespace {

using Json = nlohmann::ordered_json;

TEST(Kinds, ListsTheKindsProfilesUse) {
  for (auto t :
       {"direct",      "block", "dns",       "selector", "urltest",   "socks",    "http",
        "shadowsocks", "vmess", "vless",     "trojan",   "wireguard", "hysteria", "hysteria2",
        "tuic",        "naive", "shadowtls", "ssh",      "tor",       "anytls"})
    EXPECT_TRUE(isKnownKind(Section::Outbound, t)) << t;
  for (auto t : {"mixed", "direct", "socks", "http", "tun"})
    EXPECT_TRUE(isKnownKind(Section::Inbound, t)) << t;
  for (auto t :
       {"", "local", "hosts", "udp", "tcp", "tls", "quic", "https", "h3", "dhcp", "fakeip"})
    EXPECT_TRUE(isKnownKind(Section::DnsServer, t)) << t;
  for (auto t : {"http", "ws", "quic", "grpc", "httpupgrade"})
    EXPECT_TRUE(isKnownKind(Section::Transport, t)) << t;
  EXPECT_TRUE(isKnownKind(Section::Endpoint, "wireguard"));
  EXPECT_FALSE(isKnownKind(Section::Outbound, "xray"));
  EXPECT_FALSE(isKnownKind(Section::Outbound, ""));
}

TEST(Kinds, EveryEntryDecodesAndEncodesUnderItsType) {
  struct {
    Section section;
    const char* list;
  } sections[] = {{Section::Outbound, "outbounds"},
                  {Section::Inbound, "inbounds"},
                  {Section::Endpoint, "endpoints"}};
  for (const auto& s : sections) {
    for (auto type : kindTypes(s.section)) {
      Json doc = {{s.list, Json::array({{{"type", type}, {"tag", "x"}}})}};
      auto o = decodeOptionsJson(doc);
      ASSERT_TRUE(o) << type << ": " << o.error().message;
      EXPECT_EQ(encodeOptions(*o), doc) << type;
    }
  }
  for (auto type : kindTypes(Section::DnsServer)) {
    Json server = {{"type", type}, {"tag", "x"}};
    auto o = decodeOptionsJson({{"dns", {{"servers", Json::array({server})}}}});
    ASSERT_TRUE(o) << type << ": " << o.error().message;
    Json back = encodeOptions(*o)["dns"]["servers"][0];
    if (std::string_view(type) == "legacy")
      EXPECT_FALSE(back.contains("type"));
    else
      EXPECT_EQ(back, server) << type;
  }
}

}  // namespace
}  // namespace engine::option
