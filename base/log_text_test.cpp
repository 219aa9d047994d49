// Control characters in log texts become visible escapes; everything else passes unchanged.
#include "base/log_text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(LogText, ControlCharactersBecomeEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain name", "plain name"},
      {"a\n12:00:00.000 - [I] forged: line", "a\\n12:00:00.000 - [I] forged: line"},
      {"cr\rlf\ntab\t", "cr\\rlf\\ntab\\t"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"bell\a", "bell\\x07"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b"
       "2J",
       "csi \\u009b2J"},
      {"\xc2\xa0nbsp and \xc3\xa9t\xc3\xa9 and \xe2\x82\xac",
       "\xc2\xa0nbsp and \xc3\xa9t\xc3\xa9 and \xe2\x82\xac"},
      {"back\\slash \\n stays", "back\\slash \\n stays"},
      {"lone \xc2", "lone \xc2"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeLogText(c.in), c.out) << c.out;
    EXPECT_EQ(escapeLogText(c.in).find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace base
