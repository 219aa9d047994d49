#include "tarnwick-core/profile/header_lines.h"

#include <gtest/gtest.h>

namespace tarnwick::profile {
namespace {

using Lines = std::map<std::string, std::string>;

TEST(HeaderLines, ReadsCommentLinesNearTheTop) {
  struct Case {
    const char* label;
    std::string body;
    Lines want;
  };
  std::string thirtyLines;
  for (int i = 0; i < 29; ++i) thirtyLines += "{}\n";
  const Case cases[] = {
      {"hash line", "#profile-title: My List\n{}", {{"profile-title", "My List"}}},
      {"slash line, name lower-cased",
       "//Profile-Update-Interval: 12 \n{}",
       {{"profile-update-interval", "12"}}},
      {"hash and slashes",
       "#//support-url: https://help.example\n",
       {{"support-url", "https://help.example"}}},
      {"value may hold a URL",
       "//profile-web-page-url: https://example.com/page\n",
       {{"profile-web-page-url", "https://example.com/page"}}},
      {"a bare URL is not a header", "#https://example.com/x\n", {}},
      {"nothing after the colon", "#profile-title:\n#other: x\n", {{"other", "x"}}},
      {"spaces only after the colon", "#profile-title:   \n", {}},
      {"not a comment", "profile-title: Plain\n", {}},
      {"no colon", "# just a comment\n", {}},
      {"the only line, without a newline", "#profile-title: My List", {}},
      {"later line wins", "#a: 1\n#a: 2\n", {{"a", "2"}}},
      {"crlf endings trimmed", "#profile-title: Windows\r\n{}", {{"profile-title", "Windows"}}},
      {"line 30 and later are not read", thirtyLines + "#late: x\n", {}},
      {"line 29 is read", thirtyLines.substr(3) + "#late: x\n{}", {{"late", "x"}}},
      // base64 of "#profile-title: Coded\n{}"
      {"base64 body", "I3Byb2ZpbGUtdGl0bGU6IENvZGVkCnt9", {{"profile-title", "Coded"}}},
      {"base64 with line breaks",
       "I3Byb2ZpbGUtdGl0bGU6\nIENvZGVkCnt9",
       {{"profile-title", "Coded"}}},
      {"empty body", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseHeadersFromContent(c.body), c.want) << c.label;
  }
}

TEST(HeaderLines, MergeReplacesHeadersUnderCanonicalNames) {
  HeaderMap headers{{"Profile-Title", {"From Header"}}, {"Content-Type", {"text/plain"}}};
  MergeHeaderLines({{"profile-title", "From Body"}, {"subscription-userinfo", "upload=1"}},
                   headers);
  EXPECT_EQ(headers["Profile-Title"], std::vector<std::string>{"From Body"});
  EXPECT_EQ(headers["Subscription-Userinfo"], std::vector<std::string>{"upload=1"});
  EXPECT_EQ(headers["Content-Type"], std::vector<std::string>{"text/plain"});
}

TEST(HeaderLines, Base64DecodingKeepsWhatPrecedesAnError) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {"TXkgTGlzdA==", true, "My List"},
      {"TXk=", true, "My"},
      {"TXkg\r\nTGlzdA==", true, "My List"},
      {"TXkgTGl", false, "My "},   // cut short
      {"TXkg!!!!", false, "My "},  // bad characters
      {"TX==TGlz", false, ""},     // padding inside
      {"", true, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(DecodeStdBase64(c.in, out), c.ok) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace
}  // namespace tarnwick::profile
