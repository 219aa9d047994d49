#include "app/utils/isolated_text.h"

#include <gtest/gtest.h>

namespace app::utils {
namespace {

TEST(IsolatedText, DirectionControlsGoAndTheNameIsIsolated) {
  const std::string fsi = "\xE2\x81\xA8", pdi = "\xE2\x81\xA9";
  struct Case {
    std::string name, shown;
  };
  const Case cases[] = {
      {"node-1", "node-1"},
      {"", ""},
      // A right-to-left override, which would draw what follows it reversed.
      {"evil\xE2\x80\xAE"
       "exe.live",
       "evilexe.live"},
      // Every embedding, override and isolate control, and a stray pop at the end.
      {"\xE2\x80\xAA"
       "a\xE2\x80\xAB"
       "b\xE2\x80\xAC"
       "c\xE2\x80\xAD"
       "d",
       "abcd"},
      {"x\xE2\x81\xA6"
       "y\xE2\x81\xA7"
       "z\xE2\x81\xA8"
       "w\xE2\x81\xA9",
       "xyzw"},
      // Right-to-left letters, the marks U+200E/U+200F and neighbours of the controls stay.
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xE2\x80\x8F"
       "1",
       "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xE2\x80\x8F"
       "1"},
      {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      // A cut-off sequence at the end is kept as it is.
      {"a\xE2\x80", "a\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(isolatedText(c.name), fsi + c.shown + pdi) << c.name;
}

}  // namespace
}  // namespace app::utils
