// The core's quoting: escapes by backslash, control bytes as \xHH, and bytes from 0x80 up kept
// or, for record texts, kept only as well-formed UTF-8.
#include "tarnwick-core/hcommon/quote.h"

#include <gtest/gtest.h>

namespace tarnwick::hcommon {
namespace {

TEST(Quote, EscapesAndHighBytesByMode) {
  struct Case {
    std::string in, kept, utf8Only;
  };
  const Case cases[] = {
      {"", "\"\"", "\"\""},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t\x01\x7f", R"("\n\r\t\x01\x7f")", R"("\n\r\t\x01\x7f")"},
      {"h\xc3\xa9", "\"h\xc3\xa9\"", "\"h\xc3\xa9\""},
      {"\xff\xc3", "\"\xff\xc3\"", R"("\xff\xc3")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.kept) << c.kept;
    EXPECT_EQ(Quote(c.in, HighBytes::EscapeInvalidUtf8), c.utf8Only) << c.utf8Only;
  }
}

}  // namespace
}  // namespace tarnwick::hcommon
