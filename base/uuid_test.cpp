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

}  // namespace
}  // namespace base
