#include "engine/protocol/wireguard/wireguard_endpoint.h"

#include <gtest/gtest.h>

#include "engine/option/codec.h"
#include "engine/option/endpoint.h"
#include "engine/option/outbound.h"

namespace engine::protocol::wireguard {
namespace {

const std::string kKey = keyText(publicKeyOf(generatePrivateKey()));

TEST(WireGuardSettings, ReadsTheEndpointAndTheWarpStyleOutboundForms) {
  auto ep = option::decodeEndpoint(nlohmann::ordered_json::parse(R"({
    "type": "wireguard", "tag": "wg", "address": ["172.16.0.2/32", "fd01::2/128"],
    "private_key": ")" + kKey + R"(", "mtu": 1280,
    "peers": [{"address": "10.0.0.1", "port": 2408, "public_key": ")" +
                                                                 kKey + R"(",
               "pre_shared_key": ")" + kKey + R"(", "allowed_ips": ["0.0.0.0/0", "::/0"],
               "persistent_keepalive_interval": 25, "reserved": [1, 2, 3]}]})"));
  ASSERT_TRUE(ep) << ep.error().message;
  auto s = settingsFrom("wg", *ep->as<option::WireGuardEndpointOptions>());
  EXPECT_EQ(s.addresses.size(), 2u);
  EXPECT_EQ(s.mtu, 1280u);
  ASSERT_EQ(s.peers.size(), 1u);
  EXPECT_EQ(s.peers[0].host, "10.0.0.1");
  EXPECT_EQ(s.peers[0].port, 2408);
  EXPECT_EQ(s.peers[0].persistentKeepalive.count(), 25);
  EXPECT_EQ(s.peers[0].reserved, (std::array<uint8_t, 3>{1, 2, 3}));
  EXPECT_TRUE(s.peers[0].allowedIps[0].contains(boost::asio::ip::make_address("1.2.3.4")));

  // The generated WARP outbound: "address" prefixes, one peer, default MTU when none is given.
  auto ob = option::decodeOutbound(nlohmann::ordered_json::parse(R"({
    "type": "wireguard", "tag": "WARP", "name": "WARP", "mtu": 1330,
    "private_key": ")" + kKey + R"(", "address": ["172.16.0.2/24", "2606:4700::2/128"],
    "peers": [{"address": "162.159.192.1", "port": 0, "public_key": ")" +
                                                                 kKey + R"(",
               "reserved": [9, 8, 7]}]})"));
  ASSERT_TRUE(ob) << ob.error().message;
  try {
    settingsFrom("WARP", *ob->as<option::WireGuardOutboundOptions>());
    ADD_FAILURE() << "port 0 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "peers[0]: missing port");
  }

  // The single-peer outbound form.
  auto single = option::decodeOutbound(nlohmann::ordered_json::parse(R"({
    "type": "wireguard", "tag": "w", "server": "wg.example", "server_port": 51820,
    "local_address": ["10.1.0.2/32"], "private_key": ")" + kKey + R"(",
    "peer_public_key": ")" + kKey + R"(", "reserved": [0, 0, 1]})"));
  ASSERT_TRUE(single) << single.error().message;
  auto w = settingsFrom("w", *single->as<option::WireGuardOutboundOptions>());
  ASSERT_EQ(w.peers.size(), 1u);
  EXPECT_EQ(w.peers[0].host, "wg.example");
  EXPECT_EQ(w.peers[0].reserved[2], 1);
  EXPECT_EQ(w.mtu, 1408u);
}

TEST(WireGuardSettings, MalformedKeysNameTheirField) {
  struct Case {
    std::string privateKey, publicKey, message;
  };
  const Case cases[] = {
      {"abc", kKey, "private_key: malformed key"},
      {kKey, "AAAA", "peers[0].public_key: malformed key"},
  };
  for (const auto& c : cases) {
    option::WireGuardEndpointOptions o;
    o.address = {"10.0.0.2/32"};
    o.privateKey = c.privateKey;
    option::WireGuardPeerOptions p;
    p.address = "10.0.0.1";
    p.port = 51820;
    p.publicKey = c.publicKey;
    o.peers.push_back(p);
    try {
      settingsFrom("wg", o);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace engine::protocol::wireguard
