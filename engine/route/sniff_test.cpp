#include <gtest/gtest.h>

#include "engine/crypto/bytes.h"
#include "engine/route/quic_sniff.h"
#include "engine/route/sniff.h"

namespace engine::route {
namespace {

// A minimal ClientHello record carrying the server name `name`.
std::string clientHello(const std::string& name) {
  auto u16 = [](std::size_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; };
  std::string sni = std::string(1, '\0') + u16(name.size()) + name;
  std::string ext = u16(0) + u16(sni.size() + 2) + u16(sni.size()) + sni;
  std::string body = std::string("\x03\x03", 2) + std::string(32, 'r') + std::string(1, '\0') +
                     u16(2) + std::string("\x13\x01", 2) + std::string("\x01\x00", 2) +
                     u16(ext.size()) + ext;
  std::string hs = std::string(1, '\x01') + '\0' + u16(body.size()) + body;
  return std::string("\x16\x03\x01", 3) + u16(hs.size()) + hs;
}

TEST(Sniff, TlsServerName) {
  EXPECT_EQ(tlsServerName(clientHello("WWW.Example.test")), "www.example.test");
  std::string hello = clientHello("a.test");
  for (std::size_t n = 0; n + 1 < hello.size(); ++n)
    EXPECT_FALSE(tlsServerName(hello.substr(0, n))) << n;
  EXPECT_FALSE(tlsServerName("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(tlsServerName(clientHello("bad name")));
}

TEST(Sniff, HttpHostAndDns) {
  struct Case {
    const char* head;
    std::optional<std::string> want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.test:8080\r\n\r\n", "example.test"},
      {"POST /x HTTP/1.1\r\nUser-Agent: t\r\nhost: [::1]:80\r\n\r\n", "::1"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", std::nullopt},
      {"\x16\x03\x01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(httpHost(c.head), c.want) << c.head;
  std::string q = std::string("\x00\x1e\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 14) +
                  std::string(
                      "\x07"
                      "example\x04test\x00\x00\x01\x00\x01",
                      18);
  EXPECT_TRUE(looksLikeDnsStream(q));
  EXPECT_FALSE(looksLikeDnsStream(q.substr(0, 10)));
  adapter::Metadata m;
  EXPECT_TRUE(makeHttpSniffer()->sniff("GET / HTTP/1.1\r\nHost: h.test\r\n\r\n", m));
  EXPECT_EQ(m.protocol, "http");
  EXPECT_EQ(m.sniffedHost, "h.test");
}

// The client Initial packet of RFC 9001 appendix A.2 (destination connection ID
// 8394c8f03e515708, packet number 2, a ClientHello for example.com padded to 1200 bytes).
constexpr const char* kRfcClientInitial =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11"
    "d242b123dc9bd8bab936b47d92ec356c0bab7df5976d27cd449f63300099f399"
    "1c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df6212"
    "30c83711b39343fa028cea7f7fb5ff89eac2308249a02252155e2347b63d58c5"
    "457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec"
    "4e15daf8500a6ef69ec4e3feb6b1d98e610ac8b7ec3faf6ad760b7bad1db4ba3"
    "485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c"
    "7b4378e846d29f37ed7b4ea9ec5d82e7961b7f25a9323851f681d582363aa5f8"
    "9937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c74"
    "68449a13d8e3b95811a198f3491de3e7fe942b330407abf82a4ed7c1b311663a"
    "c69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632"
    "291d6a418211cc2962e20fe47feb3edf330f2c603a9d48c0fcb5699dbfe58964"
    "25c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ff"
    "ef132eef2fa09346aee33c28eb130ff28f5b766953334113211996d20011a198"
    "e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73"
    "203a4a13e96f5432ec0fd4a1ee65accdd5e3904df54c1da510b0ff20dcc0c77f"
    "cb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03ade"
    "a2e1fbc5aa463d08ca19896d2bf59a071b851e6c239052172f296bfb5e724047"
    "90a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f4"
    "40591f355e12d439ff150aab7613499dbd49adabc8676eef023b15b65bfc5ca0"
    "6948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0"
    "be79e2fb8f5d5fbbe2e30ecadd220723c8c0aea8078cdfcb3868263ff8f09400"
    "54da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9"
    "f96f3ca9ec1dde434da7d2d392b905ddf3d1f9af93d1af5950bd493f5aa731b4"
    "056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241"
    "e221af44860018ab0856972e194cd934";

std::string rfcClientInitial() {
  auto b = crypto::fromHex(kRfcClientInitial);
  return std::string(b.begin(), b.end());
}

TEST(Sniff, QuicInitialServerName) {
  std::string packet = rfcClientInitial();
  ASSERT_EQ(packet.size(), 1200u);
  EXPECT_EQ(quicServerName(packet), "example.com");
  auto hello = quicInitialCrypto(packet);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->size(), 241u);  // the CRYPTO frame's ClientHello, handshake header included

  adapter::Metadata m;
  m.network = adapter::Network::kUdp;
  EXPECT_TRUE(makeQuicSniffer()->sniff(packet, m));
  EXPECT_EQ(m.protocol, "quic");
  EXPECT_EQ(m.sniffedHost, "example.com");
  m = {};  // TCP bytes are never taken for QUIC
  EXPECT_FALSE(makeQuicSniffer()->sniff(packet, m));

  struct Case {
    const char* what;
    std::string packet;
  } broken[] = {
      {"a flipped ciphertext byte fails authentication",
       [&] {
         auto p = packet;
         p[600] ^= 1;
         return p;
       }()},
      {"a flipped connection-id byte gives other keys",
       [&] {
         auto p = packet;
         p[6] ^= 1;
         return p;
       }()},
      {"another version",
       [&] {
         auto p = packet;
         p[4] = 2;
         return p;
       }()},
      {"a short header",
       [&] {
         auto p = packet;
         p[0] = 0x40;
         return p;
       }()},
      {"a length beyond the datagram", packet.substr(0, 1199)},
      {"only the header", packet.substr(0, 30)},
      {"empty", ""},
  };
  for (const auto& c : broken) EXPECT_FALSE(quicServerName(c.packet)) << c.what;
  // Truncations at every length never read past the datagram.
  for (std::size_t n = 0; n < 64; ++n) EXPECT_FALSE(quicServerName(packet.substr(0, n))) << n;
}

TEST(Sniff, DnsOverUdp) {
  std::string q = std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                  std::string(
                      "\x07"
                      "example\x04test\x00\x00\x01\x00\x01",
                      18);
  adapter::Metadata m;
  m.network = adapter::Network::kUdp;
  EXPECT_TRUE(makeDnsSniffer()->sniff(q, m));
  EXPECT_EQ(m.protocol, "dns");
  EXPECT_FALSE(makeTlsSniffer()->sniff(clientHello("a.test"), m));  // TLS is a TCP sniffer
}

}  // namespace
}  // namespace engine::route
