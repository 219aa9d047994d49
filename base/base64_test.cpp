#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace base {
namespace {

std::string asText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Strict decoding, or nothing when it refuses the text.
std::optional<std::string> strict(std::string_view text) {
  try {
    return asText(base64Decode(text));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

TEST(Base64, EncodesBothForms) {
  struct Case {
    std::string bytes, standard, urlSafe;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\0\x01\x02", 3), "AAEC", "AAEC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.standard) << c.standard;
    EXPECT_EQ(base64Encode(c.bytes, Base64Form::kUrlSafeNoPadding), c.urlSafe) << c.urlSafe;
    std::vector<std::uint8_t> raw(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(base64Encode(raw), c.standard) << c.standard;
    EXPECT_EQ(strict(c.standard), c.bytes) << c.standard;
  }
}

// The two decoders side by side: the strict one takes the whole text as one canonical value, the
// group reader takes the groups at the start and stops at the first it cannot read.
TEST(Base64, DecodersDifferWhereTheirReadersNeed) {
  struct Case {
    std::string text;
    std::optional<std::string> strict;
    std::string groups;
    std::size_t used;
  };
  const Case cases[] = {
      {"", "", "", 0},
      {"AAEC", std::string("\0\x01\x02", 3), std::string("\0\x01\x02", 3), 4},
      {"Zm9vYmFy", "foobar", "foobar", 8},
      {"Zm8=", "fo", "fo", 4},
      {"Zg==", "f", "f", 4},
      {"+/8=", "\xfb\xff", "\xfb\xff", 4},
      {"A$", std::nullopt, "", 0},           // not the alphabet
      {"Zm8", std::nullopt, "", 0},          // missing padding, incomplete group
      {"-_8=", std::nullopt, "", 0},         // URL-safe characters
      {"Zh==", std::nullopt, "f", 4},        // unused bits set
      {"Zm9v\n", std::nullopt, "foo", 4},    // white space after the groups
      {"Zm9v!xyz", std::nullopt, "foo", 4},  // a bad group after a good one
      {"Zg==Zm9v", std::nullopt, "f", 4},    // data after padding
      {"=AAA", std::nullopt, "", 0},         // padding in the first places
      {"Zm=v", std::nullopt, "", 0},         // a character after padding in one group
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strict(c.text), c.strict) << c.text;
    std::string out = "kept:";
    EXPECT_EQ(base64DecodeGroups(c.text, out), c.used) << c.text;
    EXPECT_EQ(out, "kept:" + c.groups) << c.text;
  }
}

}  // namespace
}  // namespace base
