#include "base/percent_encoding.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base
