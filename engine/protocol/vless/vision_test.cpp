// The vision flow's frames: what appendFrame writes, the unpadder takes apart again, however the
// bytes are cut; and where the stream stops being frames.
#include "engine/protocol/vless/vision.h"

#include <gtest/gtest.h>

#include "engine/crypto/hash.h"

namespace engine::protocol::vless::vision {
namespace {

crypto::Bytes visionRandom(std::size_t n) {
  crypto::Bytes b(n);
  crypto::randomBytes(b);
  return b;
}

const crypto::Bytes kVisionUserId = crypto::parseUuid("6a0f4c52-8e3b-4d19-a7c2-93e5b1d0f468");

TEST(VisionFrames, ContentComesBackWhereverTheStreamIsCut) {
  const auto a = visionRandom(1200), b = visionRandom(0), c = visionRandom(300);
  const auto raw = visionRandom(700);
  for (uint8_t last : {kEnd, kDirect}) {
    crypto::Bytes wire;
    appendFrame(wire, kVisionUserId, kContinue, a, paddingLength(a.size(), true));
    appendFrame(wire, {}, kContinue, b, 0);  // neither content nor padding
    appendFrame(wire, {}, last, c, paddingLength(c.size(), false));
    const std::size_t frames = wire.size();
    wire.insert(wire.end(), raw.begin(), raw.end());
    crypto::Bytes expected = a;
    expected.insert(expected.end(), c.begin(), c.end());
    for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096), wire.size()}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      Unpadder u(kVisionUserId);
      crypto::Bytes out;
      std::size_t at = 0;
      while (at < wire.size() && u.state() != Unpadder::State::kEnded &&
             u.state() != Unpadder::State::kDirect) {
        auto in = std::span(wire).subspan(at, std::min(piece, wire.size() - at));
        at += u.feed(in, out);
      }
      EXPECT_EQ(at, frames);  // the raw bytes after the last frame are left
      EXPECT_EQ(u.state(), last == kEnd ? Unpadder::State::kEnded : Unpadder::State::kDirect);
      EXPECT_EQ(out, expected);
      EXPECT_FALSE(u.midFrame());
    }
  }
}

// A stream cut short inside the user id, a header, the content or the padding is mid-frame (the
// stream reports it as an error at its end); at a frame boundary it is not.
TEST(VisionFrames, TruncationIsSeenInsideEveryPartOfAFrame) {
  const auto content = visionRandom(40);
  crypto::Bytes wire;
  appendFrame(wire, kVisionUserId, kContinue, content, 30);
  const std::size_t boundary = wire.size();
  appendFrame(wire, {}, kContinue, content, 30);
  const struct {
    const char* what;
    std::size_t cut;
    bool mid;
  } cases[] = {{"nothing", 0, false},
               {"inside the user id", 9, true},
               {"inside the header", 16 + 3, true},
               {"inside the content", 16 + 5 + 10, true},
               {"inside the padding", 16 + 5 + 40 + 1, true},
               {"between frames", boundary, false},
               {"inside the second header", boundary + 2, true},
               {"whole", wire.size(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Unpadder u(kVisionUserId);
    crypto::Bytes out;
    EXPECT_EQ(u.feed(std::span(wire).first(c.cut), out), c.cut);
    EXPECT_EQ(u.midFrame(), c.mid);
  }
}

TEST(VisionFrames, UnpaddedStreamsAndBadFramesAreTold) {
  crypto::Bytes out;
  {
    // A server that does not pad: its first bytes are not the user id; nothing is taken.
    Unpadder u(kVisionUserId);
    const crypto::Bytes plain = {0x17, 0x03, 0x03, 0x00, 0x01, 0xAA};
    EXPECT_EQ(u.feed(plain, out), 0u);
    EXPECT_EQ(u.state(), Unpadder::State::kUnpadded);
  }
  {
    Unpadder u(kVisionUserId);
    crypto::Bytes wire;
    appendFrame(wire, kVisionUserId, 3, visionRandom(5), 0);
    EXPECT_THROW(u.feed(wire, out), std::runtime_error);
  }
  {
    // The user id cut across two pieces, the second not matching.
    Unpadder u(kVisionUserId);
    EXPECT_EQ(u.feed(std::span(kVisionUserId).first(8), out), 8u);
    crypto::Bytes other(8, 0);
    EXPECT_THROW(u.feed(other, out), std::runtime_error);
  }
  crypto::Bytes big(0x10000);
  EXPECT_THROW(appendFrame(out, {}, kContinue, big, 0), std::invalid_argument);
}

TEST(VisionFrames, PaddingHidesShortHandshakeMessages) {
  for (int i = 0; i < 50; ++i) {
    std::size_t longPad = paddingLength(100, true);
    EXPECT_GE(100 + longPad, 900u);
    EXPECT_LT(100 + longPad, 1400u);
    EXPECT_LT(paddingLength(100, false), 256u);
    EXPECT_LT(paddingLength(2000, true), 256u);
  }
}

TEST(VisionFilter, TellsTlsHellosAndApplicationData) {
  const crypto::Bytes clientHello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00};
  const crypto::Bytes serverHello = {0x16, 0x03, 0x03, 0x00, 0x7a, 0x02, 0x00};
  TrafficFilter f;
  f.observe(clientHello);
  EXPECT_TRUE(f.isTls);
  EXPECT_FALSE(f.isTls12OrAbove);
  f.observe(serverHello);
  EXPECT_TRUE(f.isTls12OrAbove);
  EXPECT_EQ(f.packetsLeft, 0);
}

// The inner stream's writes cut its records anywhere; the start of the first application data
// record is still found (where its header completes when a cut falls inside the header).
TEST(VisionFilter, FindsTheFirstApplicationDataRecordAcrossCuts) {
  auto record = [](uint8_t type, std::size_t n) {
    crypto::Bytes r = {type, 0x03, 0x03, uint8_t(n >> 8), uint8_t(n)};
    auto body = visionRandom(n);
    r.insert(r.end(), body.begin(), body.end());
    return r;
  };
  crypto::Bytes tls = record(0x16, 517);
  tls[2] = 0x01;  // a ClientHello's record version
  for (const auto& r : {record(0x14, 1), record(0x16, 52)})
    tls.insert(tls.end(), r.begin(), r.end());
  const std::size_t start = tls.size();
  for (const auto& r : {record(0x17, 300), record(0x17, 20)})
    tls.insert(tls.end(), r.begin(), r.end());
  for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(100), tls.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    RecordWalker w;
    std::size_t found = RecordWalker::kNone;
    for (std::size_t at = 0; at < tls.size() && found == RecordWalker::kNone; at += piece) {
      std::size_t n = std::min(piece, tls.size() - at);
      std::size_t got = w.applicationDataStart(std::span(tls).subspan(at, n));
      if (got != RecordWalker::kNone) found = at + got;
    }
    EXPECT_GE(found, start);
    EXPECT_LT(found, start + 5);
    if (piece == tls.size()) {
      EXPECT_EQ(found, start);
    }
  }
  // Bytes that are not TLS records, and a handshake that has not reached its data, give none.
  RecordWalker plain;
  const std::string request = "GET / HTTP/1.1\r\nHost: inner.vexlane.test\r\n\r\n";
  EXPECT_EQ(plain.applicationDataStart(crypto::asBytes(request)), RecordWalker::kNone);
  RecordWalker handshake;
  EXPECT_EQ(handshake.applicationDataStart(std::span(tls).first(start)), RecordWalker::kNone);
}

}  // namespace
}  // namespace engine::protocol::vless::vision
