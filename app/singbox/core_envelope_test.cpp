#include "app/singbox/core_envelope.h"

#include <gtest/gtest.h>

namespace app::singbox::envelope {
namespace {

TEST(CoreEnvelope, ReadsTheResultFormAndItsFailures) {
  struct Case {
    const char* text;
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {R"({"ok":true})", true, "unknown core error"},
      {R"({"ok":"true"})", false, "unknown core error"},
      {R"({"ok":false,"error":""})", false, "unknown core error"},
      {R"({"ok":false,"error":"service not ready"})", false, "service not ready"},
      {R"({"ok":false,"error":7})", false, "unknown core error"},
      {R"([1,2])", false, "invalid envelope type"},
      {R"("text")", false, "invalid envelope type"},
  };
  for (const auto& c : cases) {
    Json env = parseEnvelope(c.text);
    EXPECT_EQ(isOk(env), c.ok) << c.text;
    EXPECT_EQ(errorOf(env), c.error) << c.text;
  }
  Json broken = parseEnvelope("{not json");
  EXPECT_FALSE(isOk(broken));
  EXPECT_EQ(errorOf(broken).rfind("invalid envelope json: ", 0), 0u) << errorOf(broken);
  EXPECT_GT(errorOf(broken).size(), std::string("invalid envelope json: ").size());
}

TEST(CoreEnvelope, DataIsAnObjectOrEmpty) {
  EXPECT_EQ(dataMap(parseEnvelope(R"({"ok":true})")), Json::object());
  EXPECT_EQ(dataMap(parseEnvelope(R"({"ok":true,"data":null})")), Json::object());
  EXPECT_EQ(dataMap(parseEnvelope(R"({"ok":true,"data":[1]})")), Json::object());
  EXPECT_EQ(dataMap(parseEnvelope(R"({"ok":true,"data":{"a":1}})")), Json({{"a", 1}}));
}

TEST(CoreEnvelope, KeysAreReadCamelCaseFirst) {
  Json both = Json::parse(R"({"coreState":2,"core_state":3})");
  EXPECT_EQ(asInt(readKey(both, {"coreState", "core_state"})), 2);
  Json snake = Json::parse(R"({"core_state":3})");
  EXPECT_EQ(asInt(readKey(snake, {"coreState", "core_state"})), 3);
  // A null under the first key is taken as it is.
  Json nullCamel = Json::parse(R"({"coreState":null,"core_state":3})");
  EXPECT_TRUE(readKey(nullCamel, {"coreState", "core_state"})->is_null());
  EXPECT_FALSE(readKey(snake, {"missing"}).has_value());
}

TEST(CoreEnvelope, NumbersAndTextsAreReadLeniently) {
  struct Case {
    std::optional<Json> value;
    std::int64_t expected;
  };
  const Case cases[] = {
      {Json("12"), 12},   {Json(" 12 "), 12}, {Json("x"), 0},     {Json(3.9), 3},
      {Json(-3.9), -3},   {Json(true), 0},    {Json(nullptr), 0}, {std::nullopt, 0},
      {Json("0x1F"), 31}, {Json("-7"), -7},   {Json(42), 42},     {Json("12abc"), 0},
      {Json::array(), 0}, {Json(""), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asInt(c.value), c.expected) << (c.value ? c.value->dump() : "none");
  }
  EXPECT_EQ(asString(std::nullopt), "");
  EXPECT_EQ(asString(Json("a")), "a");
  EXPECT_EQ(asString(Json(5)), "5");
  EXPECT_EQ(asString(Json(nullptr)), "null");
}

}  // namespace
}  // namespace app::singbox::envelope
