// The v3 client's record checks against records made the way a server makes them: the site's
// records marked and masked during the handshake, the server's own framing after it, and what a
// path that alters, reorders or replays them turns them into.
#include "engine/protocol/shadowtls/v3_session.h"

#include <gtest/gtest.h>

#include "engine/crypto/bytes.h"
#include "engine/crypto/hash.h"

namespace engine::protocol::shadowtls {
namespace {

const std::string kPassword = "v3-pw";

// The server's side of one connection.
struct ServerSide {
  std::array<uint8_t, 32> random{};
  HmacSha1 site{kPassword}, own{kPassword}, client{kPassword};
  std::array<uint8_t, 32> key{};
  ServerSide() {
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = uint8_t(i * 7 + 1);
    site.update(random);
    own.update(random);
    own.update(crypto::asBytes("S"));
    client.update(random);
    client.update(crypto::asBytes("C"));
    crypto::Bytes in(kPassword.begin(), kPassword.end());
    in.insert(in.end(), random.begin(), random.end());
    key = crypto::sha256(in);
  }
  crypto::Bytes siteRecord(const std::string& text) {
    crypto::Bytes masked(text.begin(), text.end());
    for (std::size_t i = 0; i < masked.size(); ++i) masked[i] ^= key[i % 32];
    site.update(masked);
    const auto d = site.digest();
    crypto::Bytes body(d.begin(), d.begin() + 4);
    body.insert(body.end(), masked.begin(), masked.end());
    return body;
  }
  crypto::Bytes ownRecord(const std::string& text) {
    own.update(crypto::asBytes(text));
    const auto d = own.digest();
    crypto::Bytes body(d.begin(), d.begin() + 4);
    own.update(std::span(d).first(4));
    body.insert(body.end(), text.begin(), text.end());
    return body;
  }
};

TEST(ShadowTlsV3Session, OpensMarkedRecordsAndDropsLeftoversUntilTheServersOwn) {
  ServerSide server;
  V3Session session(kPassword, server.random);

  auto marked = server.siteRecord("encrypted extensions");
  ASSERT_TRUE(session.openHandshakeRecord(marked));
  EXPECT_EQ(std::string(marked.begin(), marked.end() - 4), "encrypted extensions");
  auto plain = crypto::Bytes(20, 0x17);  // a site record the server did not mark
  EXPECT_FALSE(session.openHandshakeRecord(plain));

  using F = V3Session::Frame;
  EXPECT_EQ(session.readFrame(server.siteRecord("a session ticket")), F::kLeftover);
  const auto first = server.ownRecord("first bytes");
  EXPECT_EQ(session.readFrame(first), F::kData);
  EXPECT_EQ(session.readFrame(server.ownRecord("second bytes")), F::kData);

  struct Case {
    const char* name;
    crypto::Bytes body;
  };
  auto altered = server.ownRecord("altered");
  altered.back() ^= 1;
  std::vector<Case> cases = {
      {"a site record after the server's own", server.siteRecord("late ticket")},
      {"an altered record", altered},
      {"a replayed record", first},
      {"a record shorter than its mark", crypto::Bytes{1, 2, 3}},
  };
  for (auto& c : cases) EXPECT_EQ(session.readFrame(c.body), F::kForged) << c.name;
}

TEST(ShadowTlsV3Session, SealsTheClientsRecordsWithTheRunningMark) {
  ServerSide server;
  V3Session session(kPassword, server.random);
  for (const std::string text : {"request", "more", ""}) {
    const auto mac = session.sealFrame(crypto::asBytes(text));
    const auto want = server.client.peek4(crypto::asBytes(text));
    EXPECT_EQ(mac, want) << text;
    server.client.update(crypto::asBytes(text));
    server.client.update(mac);
  }
}

TEST(ShadowTlsV3Session, SignsTheSessionIdOverTheHelloWithItsSignatureZeroed) {
  crypto::Bytes hello(120);
  for (std::size_t i = 0; i < hello.size(); ++i) hello[i] = uint8_t(i);
  signSessionId(hello, 40, kPassword);
  crypto::Bytes zeroed = hello;
  std::fill(zeroed.begin() + 68, zeroed.begin() + 72, 0);
  HmacSha1 h(kPassword);
  h.update(zeroed);
  const auto d = h.digest();
  EXPECT_TRUE(std::equal(d.begin(), d.begin() + 4, hello.begin() + 68));
  EXPECT_THROW(signSessionId(hello, 100, kPassword), std::runtime_error);
}

}  // namespace
}  // namespace engine::protocol::shadowtls
