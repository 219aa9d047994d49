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
      {"{\"a\":\"b\"// note\n}", "{\"a\":\"b\"       \n}"},
      {"[1,// one\n2]", "[1,      \n2]"},
      // Inside unquoted words and single-quoted texts, as YAML writes them, marks are text.
      {"{url: https://h.example/a.yaml, path: ./a.yaml}",
       "{url: https://h.example/a.yaml, path: ./a.yaml}"},
      {"{name: node#1} # note", "{name: node#1}       "},
      {"{name: Joe's, url: 'https://h.example'}", "{name: Joe's, url: 'https://h.example'}"},
      {"{a: 'it''s //', b: 'c:\\'} // note", "{a: 'it''s //', b: 'c:\\'}        "},
  };
  for (const auto& c : cases) EXPECT_EQ(stripJsonComments(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace base
