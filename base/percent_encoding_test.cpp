#include "base/percent_encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace base {
namespace {

// The two kept sets side by side: reserved characters, the marks where the sets differ, UTF-8
// and control bytes.
TEST(PercentEncode, KeepsOnlyItsSet) {
  struct Case {
    std::string text, unreserved, component;
  };
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"!*'()", "%21%2A%27%28%29", "!*'()"},
      {"a b+c", "a%20b%2Bc", "a%20b%2Bc"},
      {":/?#[]@", "%3A%2F%3F%23%5B%5D%40", "%3A%2F%3F%23%5B%5D%40"},
      {"$&,;=%", "%24%26%2C%3B%3D%25", "%24%26%2C%3B%3D%25"},
      {"\xC3\xA9\xE2\x82\xAC", "%C3%A9%E2%82%AC", "%C3%A9%E2%82%AC"},
      {std::string("\0\x1F\x7F\xFF", 4), "%00%1F%7F%FF", "%00%1F%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentEncode(c.text), c.unreserved) << c.text;
    EXPECT_EQ(percentEncode(c.text, PercentSet::kUriComponent), c.component) << c.text;
  }
}

// Strict decoding refuses a text with a malformed escape; lenient decoding keeps that escape as
// written; "+" is a space only where the caller reads a query string.
TEST(PercentDecode, StrictLenientAndPlus) {
  struct Case {
    std::string text;
    std::optional<std::string> strict;
    std::string lenient, querySpace;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"plain", "plain", "plain", "plain"},
      {"a%20b%2Fc", "a b/c", "a b/c", "a b/c"},
      {"%e2%82%ac%C3%A9", "\xE2\x82\xAC\xC3\xA9", "\xE2\x82\xAC\xC3\xA9", "\xE2\x82\xAC\xC3\xA9"},
      {"%00x", std::string("\0x", 2), std::string("\0x", 2), std::string("\0x", 2)},
      {"+plus+%2B", "+plus++", "+plus++", " plus +"},
      {"bad%zz%4", std::nullopt, "bad%zz%4", "bad%zz%4"},
      {"100%", std::nullopt, "100%", "100%"},
      {"%4", std::nullopt, "%4", "%4"},
      {"%g1%41", std::nullopt, "%g1A", "%g1A"},
      {"%%41", std::nullopt, "%A", "%A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentDecode(c.text), c.strict) << c.text;
    EXPECT_EQ(percentDecodeLenient(c.text), c.lenient) << c.text;
    EXPECT_EQ(percentDecodeLenient(c.text, PlusSign::kSpace), c.querySpace) << c.text;
    EXPECT_EQ(percentDecode(c.text, PlusSign::kSpace).has_value(), c.strict.has_value()) << c.text;
  }
}

// What an encoding writes, either decoding reads back whole, "+" and "%" included.
TEST(PercentDecode, ComponentsRoundTrip) {
  const std::string cases[] = {
      "plain",        "a/b c", "new",    "https://example.com/sub?x=1&y=2#f",
      "\xE5\xB2\x9A", "100%",  "+plus+", ""};
  for (const auto& text : cases) {
    const std::string encoded = percentEncode(text, PercentSet::kUriComponent);
    EXPECT_EQ(encoded.find_first_of("/?&#= +"), std::string::npos) << encoded;
    EXPECT_EQ(percentDecodeLenient(encoded), text) << encoded;
    EXPECT_EQ(percentDecode(encoded, PlusSign::kSpace), text) << encoded;
  }
  EXPECT_EQ(percentEncode("a/b c", PercentSet::kUriComponent), "a%2Fb%20c");
}

}  // namespace
}  // namespace base
