#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace base {
namespace {

TEST(Uuid, RandomOnesAreVersion4InLowerCaseAndDiffer) {
  // Version 4 in the third group, the RFC 4122 variant (8, 9, a or b) in the fourth.
  static const std::regex canonical(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = randomUuid();
    EXPECT_TRUE(std::regex_match(id, canonical)) << id;
    EXPECT_TRUE(isCanonicalUuid(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(Uuid, TextAndBytesRoundTrip) {
  const Uuid id = {0x2d, 0xd6, 0x1d, 0x93, 0x75, 0xd8, 0x4d, 0xa4,
                   0xac, 0x0e, 0x6a, 0xec, 0xe7, 0xea, 0xc3, 0x65};
  EXPECT_EQ(uuidText(id), "2dd61d93-75d8-4da4-ac0e-6aece7eac365");
  EXPECT_EQ(uuidText(id, LetterCase::kUpper), "2DD61D93-75D8-4DA4-AC0E-6AECE7EAC365");
  EXPECT_EQ(parseUuid(uuidText(id)), id);
  EXPECT_EQ(parseUuid(uuidText(id, LetterCase::kUpper)), id);
  EXPECT_EQ(parseUuid("2DD61D93-75d8-4da4-ac0e-6aece7eac365"), id);
  EXPECT_EQ(parseUuid("2dd61d9375d84da4ac0e6aece7eac365"), id);
}

// The canonical form against its near misses; only 32 bare digits parse besides it.
TEST(Uuid, CanonicalFormAndParsing) {
  struct Case {
    std::string text;
    bool canonical, parses;
  };
  const Case cases[] = {
      {"2dd61d93-75d8-4da4-ac0e-6aece7eac365", true, true},
      {"2DD61D93-75D8-4DA4-AC0E-6AECE7EAC365", true, true},
      {"2dd61d9375d84da4ac0e6aece7eac365", false, true},
      {"", false, false},
      {"2dd61d93-75d8-4da4-ac0e-6aece7eac36", false, false},    // 35 characters
      {"2dd61d93-75d8-4da4-ac0e-6aece7eac3655", false, false},  // 37 characters
      {"2dd61d93x75d8-4da4-ac0e-6aece7eac365", false, false},   // no hyphen at 8
      {"2dd61d9-375d8-4da4-ac0e-6aece7eac365", false, false},   // hyphen out of place
      {"2dd61d93-75d8-4da4-ac0e-6aece7eac36g", false, false},   // not a digit
      {"2dd61d9375d84da4ac0e6aece7eac36g", false, false},       // not a digit, bare
      {"{2dd61d93-75d8-4da4-ac0e-6aece7eac3}", false, false},   // braces
      {"2dd61d93-75d8-4da4-ac0e6aece7eac365", false, false},    // a hyphen missing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCanonicalUuid(c.text), c.canonical) << c.text;
    EXPECT_EQ(parseUuid(c.text).has_value(), c.parses) << c.text;
  }
}

// Name-based UUIDs in the all-zero namespace, against values Python's uuid.uuid5 gives; a UUID
// text (in either form parseUuid reads) stands for itself.
TEST(Uuid, UserIdsThatAreNotUuidsMapToTheirNameBasedUuid) {
  struct Case {
    std::string text, uuid;
  };
  const Case cases[] = {
      {"text", "3430e2aa-a41e-526f-8045-f90e630b80c6"},
      {"example", "feb54431-301b-52bb-a6dd-e1e93e81bb9e"},
      {"hello world", "191333f6-c83e-5b3b-bdb0-bd483ad1bcb7"},
      {"\xe6\x88\x91\xe7\x9a\x84\xe5\xaf\x86\xe7\xa0\x81", "7425d494-3b4e-5365-aa2a-adde70cdc9d4"},
      {"2dd61d93-75d8-4da4-ac0e-6aece7eac36", "961d0a71-2af5-53a5-93d9-856ab876fd08"},
      {"2DD61D93-75D8-4DA4-AC0E-6AECE7EAC365", "2dd61d93-75d8-4da4-ac0e-6aece7eac365"},
      {"2dd61d9375d84da4ac0e6aece7eac365", "2dd61d93-75d8-4da4-ac0e-6aece7eac365"},
  };
  for (const auto& c : cases) {
    auto id = userIdUuid(c.text);
    ASSERT_TRUE(id.has_value()) << c.text;
    EXPECT_EQ(uuidText(*id), c.uuid) << c.text;
  }
  EXPECT_FALSE(userIdUuid("").has_value());
  EXPECT_EQ(uuidText(nameBasedUuid(Uuid{}, "text")), "3430e2aa-a41e-526f-8045-f90e630b80c6");
}

}  // namespace
}  // namespace base
