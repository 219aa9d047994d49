#include "toolkit/jsonpath/json_path.h"

#include <gtest/gtest.h>

namespace tk::jsonpath {
namespace {

using nlohmann::json;

struct ParseCase {
  const char* text;
  std::vector<std::string> members;
};

TEST(JsonPathParse, AcceptsRootAndMemberSelectors) {
  const ParseCase cases[] = {
      {"$", {}},
      {"$['warp']", {"warp"}},
      {"$[\"warp\"]['license-key']", {"warp", "license-key"}},
      {"$.warp.enable", {"warp", "enable"}},
      {"$.warp['clean-port']", {"warp", "clean-port"}},
      {"$[ 'a' ] ['b']", {"a", "b"}},
      {"$['']", {""}},
      {"$['it\\'s']", {"it's"}},
      {"$[\"say \\\"hi\\\"\"]", {"say \"hi\""}},
      {"$['a.b']", {"a.b"}},
      {"$['back\\\\slash\\/']", {"back\\slash/"}},
      {"$['\\n\\t\\r\\b\\f']", {"\n\t\r\b\f"}},
      {"$['\\u00e9']", {"\xC3\xA9"}},
      {"$['\\uD83D\\uDE00']", {"\xF0\x9F\x98\x80"}},
      {"$['\xE5\xB2\x9A']", {"\xE5\xB2\x9A"}},
  };
  for (const auto& c : cases) {
    auto path = JsonPath::parse(c.text);
    ASSERT_TRUE(path) << c.text << ": " << path.error().message;
    EXPECT_EQ(path->members(), c.members) << c.text;
  }
}

TEST(JsonPathParse, RejectsEverythingElse) {
  const char* cases[] = {
      "",
      "warp",
      "$warp",
      "$[0]",
      "$[*]",
      "$..warp",
      "$.*",
      "$['a'",
      "$['a]",
      "$[a]",
      "$['a'",
      "$.1abc",
      "$.",
      "$['a\\x']",
      "$['\\u12']",
      "$['\\uD83D']",
      "$['\\uDE00']",
      "$['a\"\\']",
      "$[\"a\\'\"]",
      "$['a']x",
      "$[?@.a]",
      "$['\x01']",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(JsonPath::parse(text)) << text;
  }
}

TEST(JsonPathParse, ErrorNamesTheOffset) {
  auto path = JsonPath::parse("$['a'][0]");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().offset, 7u);
}

TEST(JsonPathText, CanonicalFormParsesBackToTheSameMembers) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"warp", "license-key"}, {"it's", "a\\b"}, {"line\nbreak", std::string("\x01", 1)}, {""}};
  for (const auto& members : cases) {
    JsonPath path = JsonPath::ofMembers(members);
    auto back = JsonPath::parse(path.toString());
    ASSERT_TRUE(back) << path.toString();
    EXPECT_EQ(back->members(), members) << path.toString();
  }
  EXPECT_EQ(JsonPath::fromDottedKey("warp.license-key").toString(), "$['warp']['license-key']");
}

TEST(JsonPathText, DottedKeysSplitAtEveryDot) {
  EXPECT_EQ(JsonPath::fromDottedKey("region").members(), (std::vector<std::string>{"region"}));
  EXPECT_EQ(JsonPath::fromDottedKey("warp.noise-size").members(),
            (std::vector<std::string>{"warp", "noise-size"}));
  EXPECT_EQ(JsonPath::fromDottedKey("a..b").members(), (std::vector<std::string>{"a", "", "b"}));
}

class JsonPathEval : public ::testing::Test {
 protected:
  json doc = json::parse(R"({
    "region": "other",
    "warp": {"enable": false, "license-key": "secret", "clean-port": 0, "empty": null},
    "rules": [],
    "text": "not an object"
  })");
};

TEST_F(JsonPathEval, FindsTheNamedNode) {
  struct Case {
    const char* query;
    bool found;
    json value;
  };
  const Case cases[] = {
      {"$", true, doc},
      {"$['region']", true, "other"},
      {"$['warp']['license-key']", true, "secret"},
      {"$['warp']['empty']", true, nullptr},
      {"$['warp']['missing']", false, nullptr},
      {"$['missing']['license-key']", false, nullptr},
      {"$['text']['length']", false, nullptr},
      {"$['rules']['0']", false, nullptr},
  };
  for (const auto& c : cases) {
    auto path = JsonPath::parse(c.query);
    ASSERT_TRUE(path) << c.query;
    const json* node = path->first(doc);
    EXPECT_EQ(node != nullptr, c.found) << c.query;
    EXPECT_EQ(path->find(doc).size(), c.found ? 1u : 0u) << c.query;
    if (node && c.found) {
      EXPECT_EQ(*node, c.value) << c.query;
    }
  }
}

TEST_F(JsonPathEval, RemovesOnlyTheMatchedMember) {
  EXPECT_TRUE(JsonPath::fromDottedKey("warp.license-key").removeFirst(doc));
  EXPECT_FALSE(doc["warp"].contains("license-key"));
  EXPECT_TRUE(doc["warp"].contains("clean-port"));
  // A second removal finds nothing; missing parents and non-objects are left alone.
  EXPECT_FALSE(JsonPath::fromDottedKey("warp.license-key").removeFirst(doc));
  EXPECT_FALSE(JsonPath::fromDottedKey("nowhere.key").removeFirst(doc));
  EXPECT_FALSE(JsonPath::fromDottedKey("text.length").removeFirst(doc));
  EXPECT_FALSE(JsonPath::ofMembers({}).removeFirst(doc));
  EXPECT_EQ(doc["text"], "not an object");
}

TEST(JsonPathOrdered, WorksOnOrderedDocuments) {
  auto doc = nlohmann::ordered_json::parse(R"({"b": {"x": 1, "y": 2}, "a": 3})");
  auto path = JsonPath::fromDottedKey("b.x");
  ASSERT_NE(path.first(doc), nullptr);
  EXPECT_EQ(*path.first(doc), 1);
  EXPECT_TRUE(path.removeFirst(doc));
  EXPECT_EQ(doc.dump(), R"({"b":{"y":2},"a":3})");
}

}  // namespace
}  // namespace tk::jsonpath
