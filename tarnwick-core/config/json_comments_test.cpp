#include "tarnwick-core/config/json_comments.h"

#include <gtest/gtest.h>

namespace tarnwick::config {
namespace {

TEST(StripJsonComments, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"{\"a\":1} # note", "{\"a\":1}       "},
      {"// x\n{}", "    \n{}"},
      {"{/* a\nb */}", "{    \n    }"},
      {R"({"u":"http://x#y"})", R"({"u":"http://x#y"})"},
      {R"({"s":"quote \" # still text"})", R"({"s":"quote \" # still text"})"},
      {"{'k#': 1}", "{'k#': 1}"},
      {"/* never closed", "               "},
      {"\"unterminated # text", "\"unterminated # text"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripJsonComments(c.in), c.out) << c.in;
}

TEST(DecodeFirstJsonValue, ReadsTheFirstValueOnly) {
  EXPECT_EQ(*DecodeFirstJsonValue("[1] [2]"), EngineConfig::parse("[1]"));
  EXPECT_EQ(*DecodeFirstJsonValue("# c\n{\"a\": 2} // d"), EngineConfig::parse("{\"a\":2}"));
  EXPECT_FALSE(DecodeFirstJsonValue("proxies:\n  - a"));
  EXPECT_FALSE(DecodeFirstJsonValue("   "));
}

}  // namespace
}  // namespace tarnwick::config
