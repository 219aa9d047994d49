// The padding scheme: which texts read as schemes, and how a session's writes are split and
// padded under one (sizes fixed by one-size ranges, so every write's size is known).
#include "engine/protocol/anytls/padding_scheme.h"

#include <gtest/gtest.h>

#include "engine/protocol/anytls/anytls_frame.h"
#include "engine/testing/random_payload.h"

namespace engine::protocol::anytls {
namespace {

TEST(PaddingScheme, ReadsSchemesAndNamesWhatIsWrong) {
  struct Case {
    const char* text;
    const char* error;  // part of the refusal; "" when it reads
  };
  const Case cases[] = {
      {"stop=3\n0=10-20\n1=5-5,c,7-9\n2=100-200", ""},
      {"stop=2\r\n0=1-2\r\n", ""},
      {"stop=2\nfuture=1\n1=1-2", ""},  // keys of later versions are left alone
      {"", ""},
      {"stop=x", "stop \"x\" is no number"},
      {"stop=2\n1=9-3", "write 1: \"9-3\" is neither \"c\" nor a range"},
      {"stop=2\n1=100", "write 1: \"100\" is neither \"c\" nor a range"},
      {"stop=2\n1=1-2,,3-4", "write 1: \"\" is neither"},
      {"stop=2\n1=100-70000", "write 1: \"100-70000\" is larger than a frame can pad"},
  };
  for (const auto& c : cases) {
    auto scheme = PaddingScheme::parse(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(scheme.has_value()) << c.text << ": " << scheme.error();
    } else {
      ASSERT_FALSE(scheme.has_value()) << c.text;
      EXPECT_NE(scheme.error().find(c.error), std::string::npos) << scheme.error();
    }
  }
}

// The MD5 a server compares its own scheme's with: of the default text, in lowercase hex.
TEST(PaddingScheme, DefaultSchemeAndItsDigest) {
  const auto& scheme = PaddingScheme::defaultScheme();
  EXPECT_EQ(scheme.md5Hex(), "75cff2ad89aadf5e257059ee571ebe11");
  EXPECT_EQ(scheme.stop(), 8u);
  EXPECT_EQ(scheme.authenticationPadding(), 30u);
  EXPECT_EQ(PaddingScheme::parse("stop=2\n1=5-5")->authenticationPadding(), 0u);
  EXPECT_EQ(PaddingScheme::parse("stop=0\n0=5-5")->authenticationPadding(), 0u);
}

TEST(PaddingScheme, ShapesWritesIntoPiecesAndPadsWhatIsShort) {
  const auto scheme =
      *PaddingScheme::parse("stop=5\n1=100-100\n2=300-300,c,50-50\n3=9-9,20-20\n4=3-3,c,40-40");
  struct Case {
    std::size_t packet;
    std::size_t data;
    std::vector<std::size_t> writes;  // their sizes
  };
  const Case cases[] = {
      {1, 60, {100}},          // short: padded up to the piece
      {1, 97, {97}},           // three bytes short: too few for a padding frame
      {1, 100, {100}},         // exact
      {1, 5000, {100, 4900}},  // the rest goes out as it is
      {2, 1000, {300, 50, 650}},
      {2, 200, {300}},  // nothing left at the check: no more pieces
      {2, 300, {300}},
      {3, 5, {5, 20}},  // after the data, a piece of padding alone
      {4, 3, {3}},
      {5, 700, {700}},  // past "stop"
      {0, 700, {700}},  // listed nowhere
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("write " + std::to_string(c.packet) + " of " + std::to_string(c.data));
    const std::string data = engine::testing::randomBytes(c.data);
    const auto writes =
        shapeWrite(scheme, c.packet, {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto& w : writes) {
      sizes.push_back(w.size());
      joined.append(w.begin(), w.end());
    }
    EXPECT_EQ(sizes, c.writes);
    // The data in order, then nothing but padding frames.
    ASSERT_GE(joined.size(), data.size());
    EXPECT_EQ(engine::testing::sha256(joined.substr(0, data.size())),
              engine::testing::sha256(data));
    std::size_t pos = data.size();
    while (pos < joined.size()) {
      ASSERT_GE(joined.size() - pos, kFrameHeaderSize);
      const auto h = parseFrameHeader(reinterpret_cast<const uint8_t*>(joined.data() + pos));
      EXPECT_EQ(h.command, kWaste);
      pos += kFrameHeaderSize + h.length;
    }
    EXPECT_EQ(pos, joined.size());
  }
}

}  // namespace
}  // namespace engine::protocol::anytls
