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
      // Bidirectional controls and separators would reorder or break the line in a viewer.
      {"abc\xe2\x80\xaegpj.exe", "abc\\u202egpj.exe"},
      {"\xe2\x81\xa6i\xe2\x81\xa7j\xe2\x81\xa8k\xe2\x81\xa9", "\\u2066i\\u2067j\\u2068k\\u2069"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u2028para\\u2029"},
      {"\xe2\x80\x8djoiner \xe2\x80\x8b \xef\xbb\xbf \xf0\x9f\x98\x80",
       "\xe2\x80\x8djoiner \xe2\x80\x8b \xef\xbb\xbf \xf0\x9f\x98\x80"},
      // Bytes that begin no well-formed sequence are shown, not passed on to the reader.
      {"lone \xc2", "lone \\xc2"},
      {"\xff\xfe bad \xc0\xaf \xed\xa0\x80 \xe2\x80",
       "\\xff\\xfe bad \\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x80"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeLogText(c.in), c.out) << c.out;
    EXPECT_EQ(escapeLogText(c.in).find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace base
