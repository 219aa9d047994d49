#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// The sets the callers strip, side by side on inputs where they part ways.
TEST(Trim, EachSetStripsOnlyItsOwnCharacters) {
  struct Case {
    std::string text;
    std::string_view set;
    std::string both, start, end;
  };
  const Case cases[] = {
      {"", kAsciiWhitespace, "", "", ""},
      {" \t\n\v\f\r", kAsciiWhitespace, "", "", ""},
      {"\v\f a b \r\n", kAsciiWhitespace, "a b", "a b \r\n", "\v\f a b"},
      {"\t a\tb \t", kAsciiBlanks, "a\tb", "a\tb \t", "\t a\tb"},
      {" a \r\n", kAsciiBlanks, "a \r\n", "a \r\n", " a \r\n"},
      {" \ta\t ", " ", "\ta\t", "\ta\t ", " \ta\t"},
      {"\r\n a \v\f", " \t\r\n", "a \v\f", "a \v\f", "\r\n a \v\f"},
      {"\r a \n", " \t\r", "a \n", "a \n", "\r a \n"},
      {"line \r\n\r\n", "\r\n", "line ", "line \r\n\r\n", "line "},
      {"\u00A0a\u00A0", kAsciiWhitespace, "\u00A0a\u00A0", "\u00A0a\u00A0",
       "\u00A0a\u00A0"},  // no-break space is not ASCII
      {std::string("\0a\0", 3), kAsciiWhitespace, std::string("\0a\0", 3), std::string("\0a\0", 3),
       std::string("\0a\0", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" without \"" << c.set << '"');
    EXPECT_EQ(trim(c.text, c.set), c.both);
    EXPECT_EQ(trimStart(c.text, c.set), c.start);
    EXPECT_EQ(trimEnd(c.text, c.set), c.end);
  }
  EXPECT_EQ(trim("\t x \n"), "x");
  EXPECT_EQ(trimStart("\t x \n"), "x \n");
  EXPECT_EQ(trimEnd("\t x \n"), "\t x");
}

// The results lie inside the text given, so callers may view its remaining parts.
TEST(Trim, ResultsViewTheGivenText) {
  const std::string text = "  ab  ";
  const std::string_view all = text;
  EXPECT_EQ(trim(all).data(), text.data() + 2);
  EXPECT_EQ(trimEnd(all).data(), text.data());
  EXPECT_EQ(trim("    ").size(), 0u);
}

}  // namespace
}  // namespace base
