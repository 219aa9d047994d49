#include "base/ascii_case.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Only the 26 ASCII letters change case; digits, marks, UTF-8 and control bytes stay as they are.
TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  struct Case {
    std::string text, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Example.COM", "example.com", "EXAMPLE.COM"},
      {"AZaz09-_@[`{", "azaz09-_@[`{", "AZAZ09-_@[`{"},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},
      {std::string("A\0b\x7F\xFF", 5), std::string("a\0b\x7F\xFF", 5),
       std::string("A\0B\x7F\xFF", 5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asciiLower(c.text), c.lower) << c.text;
    EXPECT_EQ(asciiUpper(c.text), c.upper) << c.text;
  }
}

}  // namespace
}  // namespace base
