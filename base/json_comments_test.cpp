#include "base/json_comments.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(JsonComments, Table) {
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
  for (const auto& c : cases) EXPECT_EQ(stripJsonComments(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace base
