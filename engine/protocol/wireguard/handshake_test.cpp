#include "engine/protocol/wireguard/handshake.h"

#include <gtest/gtest.h>

#include "engine/protocol/wireguard/messages.h"

namespace engine::protocol::wireguard {
namespace {

Key keyFrom(uint8_t fill) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(fill + i);
  return k;
}

// Expected bytes written by testdata/handshake_kat.py, an independent transcription of the
// message construction, from the same fixed keys, indices and time stamp.
constexpr const char* kInitiation =
    "010000004433221123b7bb8c91ae008711fb12846780bcdf1e065f821bdfec49f57e7c7dcd4c48237c9f087a47"
    "c7776566936c12f69cdefeb0172eed5225b21ffd5b64d7cbdcc06f5db9067ffb754a97052851ac628edb82dd2c"
    "601dbc2df9366528bdbc41ef46acd0d1ab94a43a570d72b02ab7dbae76338f5d67db10fe8a548ec90f08000000"
    "00000000000000000000000000";
constexpr const char* kResponse =
    "020000008877665544332211605a725d2a4adfeeb1a29e17edd621c1b7593ee8cdbc44ac6c4ab6e2f805d23cfe"
    "6dec1f7759ac92630c1f7a3de6e964eb50323530383241003508e77a55140d0000000000000000000000000000"
    "0000";
constexpr const char* kInitiatorSend =
    "24538fbb2f7b0840790ff8bf90b1ba327f60abf80e70035d8814528477206e03";
constexpr const char* kInitiatorReceive =
    "5d2d3fc0fc221c39f0fa4884d050609578db6fd101c6eaf565603d96f46ac756";

struct Fixture {
  Key si = keyFrom(0x10), sr = keyFrom(0x40), ei = keyFrom(0x70), er = keyFrom(0xa0),
      psk = keyFrom(0xd0);
  Tai64n ts;
  Fixture() {
    auto raw = crypto::fromHex("400000006553f1000000002a");
    std::copy(raw.begin(), raw.end(), ts.begin());
  }
};

TEST(WireGuardHandshake, MatchesKnownAnswerInBothRoles) {
  Fixture f;
  Handshake initiator(f.si, publicKeyOf(f.sr), f.psk);
  auto init = initiator.createInitiation(0x11223344, f.ei, f.ts, std::nullopt);
  EXPECT_EQ(crypto::toHex(init), kInitiation);

  Handshake responder(f.sr, publicKeyOf(f.si), f.psk);
  auto info = responder.consumeInitiation(init);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->senderIndex, 0x11223344u);
  EXPECT_EQ(info->timestamp, f.ts);
  auto [resp, rkeys] = responder.createResponse(0x55667788, f.er, std::nullopt);
  EXPECT_EQ(crypto::toHex(resp), kResponse);

  auto ikeys = initiator.consumeResponse(resp);
  ASSERT_TRUE(ikeys);
  EXPECT_EQ(crypto::toHex(ikeys->send), kInitiatorSend);
  EXPECT_EQ(crypto::toHex(ikeys->receive), kInitiatorReceive);
  EXPECT_EQ(ikeys->remoteIndex, 0x55667788u);
  EXPECT_EQ(rkeys.send, ikeys->receive);
  EXPECT_EQ(rkeys.receive, ikeys->send);
  EXPECT_EQ(rkeys.remoteIndex, 0x11223344u);
  // A response is taken once.
  EXPECT_FALSE(initiator.consumeResponse(resp));
}

TEST(WireGuardHandshake, RefusesWhatIsNotForIt) {
  Fixture f;
  Handshake initiator(f.si, publicKeyOf(f.sr), f.psk);
  auto init = initiator.createInitiation(7, f.ei, f.ts, std::nullopt, {1, 2, 3});
  EXPECT_EQ(init[1], 1);
  EXPECT_EQ(init[3], 3);

  struct Case {
    const char* what;
    Key responderPrivate, expectedInitiator, psk;
    std::size_t flipByte;  // 0: none
  };
  const Key other = keyFrom(0x33);
  const Case cases[] = {
      {"the expected peer", f.sr, publicKeyOf(f.si), f.psk, 0},
      {"another responder key", other, publicKeyOf(f.si), f.psk, 0},
      {"another expected initiator", f.sr, publicKeyOf(other), f.psk, 0},
      {"a flipped static byte", f.sr, publicKeyOf(f.si), f.psk, initiation::kStatic + 3},
      {"a flipped mac1", f.sr, publicKeyOf(f.si), f.psk, initiation::kMac1},
  };
  for (const auto& c : cases) {
    auto msg = init;
    if (c.flipByte) msg[c.flipByte] ^= 1;
    Handshake responder(c.responderPrivate, c.expectedInitiator, c.psk);
    EXPECT_EQ(bool(responder.consumeInitiation(msg)), c.flipByte == 0 &&
                                                          c.responderPrivate == f.sr &&
                                                          c.expectedInitiator == publicKeyOf(f.si))
        << c.what;
  }

  // A different pre-shared key passes the initiation but fails the response.
  Handshake responder(f.sr, publicKeyOf(f.si), keyFrom(0x01));
  ASSERT_TRUE(responder.consumeInitiation(init));
  auto [resp, keys] = responder.createResponse(9, f.er, std::nullopt);
  EXPECT_FALSE(initiator.consumeResponse(resp));
}

TEST(WireGuardHandshake, CookieReplyRoundTripsAndFeedsMac2) {
  Fixture f;
  Handshake initiator(f.si, publicKeyOf(f.sr), f.psk);
  auto init = initiator.createInitiation(5, f.ei, f.ts, std::nullopt);
  EXPECT_EQ(crypto::toHex(std::span(init).subspan(initiation::kMac2, 16)), std::string(32, '0'));
  Mac cookie;
  cookie.fill(0x5a);
  std::array<uint8_t, 24> nonce{};
  nonce[0] = 9;
  auto reply = createCookieReply(5, publicKeyOf(f.sr), cookie, initiator.lastMac1(), nonce);
  EXPECT_FALSE(openCookieReply(reply, publicKeyOf(f.si), initiator.lastMac1()));
  auto opened = openCookieReply(reply, publicKeyOf(f.sr), initiator.lastMac1());
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, cookie);
  auto again = initiator.createInitiation(6, f.ei, f.ts, opened);
  EXPECT_EQ(crypto::toHex(std::span(again).subspan(initiation::kMac2, 16)),
            crypto::toHex(mac(cookie, std::span(again).first(initiation::kMac2))));
}

TEST(WireGuardMessages, SortsByTypeAndExactSize) {
  struct Case {
    std::size_t size;
    uint8_t type;
    bool ok;
  };
  const Case cases[] = {{148, 1, true},  {147, 1, false}, {92, 2, true},  {93, 2, false},
                        {64, 3, true},   {32, 4, true},   {31, 4, false}, {1500, 4, true},
                        {148, 5, false}, {3, 1, false}};
  for (const auto& c : cases) {
    crypto::Bytes d(c.size, 0);
    if (!d.empty()) d[0] = c.type;
    EXPECT_EQ(bool(parseMessage(d)), c.ok) << c.size << " bytes of type " << int(c.type);
  }
}

TEST(WireGuardKeys, ParsesBase64KeysAndNamesTheFieldOnError) {
  Key k = keyFrom(1);
  EXPECT_EQ(parseKey(keyText(k), "private_key"), k);
  for (const char* bad : {"", "not base64!", "AAAA", "QUJD"}) {
    try {
      parseKey(bad, "public_key");
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("public_key: malformed key"), std::string::npos);
    }
  }
}

TEST(WireGuardKeys, Tai64nCountsFromTheTaiEpoch) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                                 std::chrono::nanoseconds(42));
  EXPECT_EQ(crypto::toHex(tai64n(t)), "400000006553f10a0000002a");
}

}  // namespace
}  // namespace engine::protocol::wireguard
