// The quick reader against the library parser: where it takes a text it must build the very same
// document (values, number kinds, member order); where the library fails it must give up, so the
// library's error message still reaches the user.
#include "engine/option/quick_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace engine::option::detail {
namespace {

using Json = nlohmann::ordered_json;

// Equal values of equal kinds (the library's == takes 5 and 5u as equal), members in order.
::testing::AssertionResult sameDocument(const Json& a, const Json& b) {
  if (a.type() != b.type())
    return ::testing::AssertionFailure()
           << a.dump() << " is a " << a.type_name() << ", " << b.dump() << " a " << b.type_name();
  if (a.is_object()) {
    if (a.size() != b.size())
      return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
    auto ia = a.items().begin();
    auto ib = b.items().begin();
    for (; ia != a.items().end(); ++ia, ++ib) {
      if (ia.key() != ib.key())
        return ::testing::AssertionFailure() << "key " << ia.key() << " vs " << ib.key();
      if (auto r = sameDocument(ia.value(), ib.value()); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_array()) {
    if (a.size() != b.size())
      return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
    for (std::size_t i = 0; i < a.size(); ++i)
      if (auto r = sameDocument(a[i], b[i]); !r) return r;
    return ::testing::AssertionSuccess();
  }
  if (a.is_number_float() && std::signbit(a.get<double>()) != std::signbit(b.get<double>()))
    return ::testing::AssertionFailure() << "sign of " << a.dump() << " vs " << b.dump();
  if (a != b) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
  return ::testing::AssertionSuccess();
}

std::optional<Json> libraryParse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end(), nullptr, true, /*ignore_comments=*/true);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

struct QuickCase {
  const char* name;
  std::string text;
  bool taken;  // whether the quick reader must read it itself
};
void PrintTo(const QuickCase& c, std::ostream* os) { *os << c.name; }

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

const QuickCase kQuickCases[] = {
    {"profile_shape",
     R"({"log":{"level":"warn"},"outbounds":[{"type":"vmess","tag":"a","server_port":443,
        "tls":{"enabled":true,"alpn":["h2","http/1.1"]}},{"type":"direct","tag":"d"}],
        "route":{"final":"a","rules":[]},"experimental":{}})",
     true},
    {"scalars_at_top", "  \"text\"\n", true},
    {"literals", R"([true,false,null])", true},
    {"number_kinds", R"([0,7,-0,-12,123456789012345678,-123456789012345678])", true},
    {"doubles", R"([1.5,-0.0,1e3,2E-2,6.02e+23,0.1])", true},
    {"long_integers_left_to_the_library",
     R"([1234567890123456789,18446744073709551615,18446744073709551616,-9223372036854775809])",
     false},
    {"double_out_of_range", "[1e400]", false},
    {"escapes", R"(["a\"b\\c\/d\b\f\n\r\t"])", true},
    {"unicode_escape", R"(["\u00e9\ud83d\ude00"])", false},
    {"utf8_text",
     "{\"tag\":\"\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8 n\xC3\xA9ud \xE2\x82\xAC \xED\x9F\xBF\"}", true},
    {"duplicate_keys_keep_the_first_place", R"({"a":1,"b":2,"a":{"x":[3]}})", true},
    {"comments_and_whitespace",
     "// head\n{ /* a */ \"a\" : 1 , // b\r\"b\"\t:\t[ ] /**/ } /* tail */", true},
    {"comment_at_the_end_without_newline", "{}// end", true},
    {"empty_containers", R"({"a":{},"b":[],"c":[{}],"d":[[]]})", true},
    {"nesting_at_the_limit", nested(64), true},
    {"nesting_over_the_limit", nested(65), false},
    // Faults: the library fails, the quick reader must give up.
    {"empty_text", "", false},
    {"only_whitespace", " \n\t", false},
    {"trailing_comma_in_object", R"({"a":1,})", false},
    {"trailing_comma_in_array", "[1,]", false},
    {"missing_colon", R"({"a" 1})", false},
    {"unquoted_key", "{a:1}", false},
    {"unclosed_object", R"({"a":1)", false},
    {"unclosed_string", R"(["abc)", false},
    {"second_value", "{} {}", false},
    {"leading_zero", "[01]", false},
    {"bare_minus", "[-]", false},
    {"dot_without_digits", "[1.]", false},
    {"exponent_without_digits", "[1e+]", false},
    {"plus_sign", "[+1]", false},
    {"short_literal", "[tru]", false},
    {"literal_with_tail", "[truex]", false},
    {"control_character_in_string", std::string("[\"a\x01b\"]"), false},
    {"unknown_escape", R"(["\x"])", false},
    {"lone_continuation_byte", "[\"\x80\"]", false},
    {"overlong_utf8", "[\"\xC0\xAF\"]", false},
    {"surrogate_in_utf8", "[\"\xED\xA0\x80\"]", false},
    {"above_unicode_range", "[\"\xF4\x90\x80\x80\"]", false},
    {"truncated_utf8", "[\"\xE2\x82\"]", false},
    {"unclosed_block_comment", "{} /* open", false},
    {"lone_slash", "{} /", false},
    {"hash_comment", "# no\n{}", false},
    {"nul_after_the_value", std::string("{}\0x", 4), false},
    {"byte_order_mark", "\xEF\xBB\xBF{}", false},
};

class QuickJson : public ::testing::TestWithParam<QuickCase> {};

TEST_P(QuickJson, TakesOnlyWhatTheLibraryReadsTheSameWay) {
  const auto& c = GetParam();
  Json quick;
  bool taken = quickParseJson(c.text, quick);
  EXPECT_EQ(taken, c.taken);
  if (!taken) return;
  auto library = libraryParse(c.text);
  ASSERT_TRUE(library) << "the library fails on a text the quick reader took";
  EXPECT_TRUE(sameDocument(quick, *library));
}

INSTANTIATE_TEST_SUITE_P(Texts, QuickJson, ::testing::ValuesIn(kQuickCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader of a lower limit refuses what the default limit takes.
TEST(QuickJsonLimit, AppliesTheDepthItIsGiven) {
  Json out;
  EXPECT_TRUE(quickParseJson(nested(3), out, 3));
  EXPECT_FALSE(quickParseJson(nested(4), out, 3));
  EXPECT_FALSE(quickParseJson(R"({"a":{"b":{"c":{}}}})", out, 3));
}

// The list left in the text: with its items read alone put back in its place, the document is
// the library's; repeated members go as the library takes them.
struct DeferCase {
  const char* name;
  std::string text;
  bool taken;
  bool found;
};
void PrintTo(const DeferCase& c, std::ostream* os) { *os << c.name; }

const DeferCase kDeferCases[] = {
    {"list_left_in_text", R"({"a":1,"outbounds":[{"t":"x","n":[1,{"b":2}]}, 2 ,"s",[]],"z":null})",
     true, true},
    {"empty_list", R"({"outbounds":[ ]})", true, true},
    {"comments_around_and_inside_items",
     "{\"outbounds\": /* a */ [ // b\n {\"t\": /* c */ 1} /* d */ , 2 ]}", true, true},
    {"no_member", R"({"a":[1]})", true, false},
    {"member_not_a_list", R"({"outbounds":{"a":1}})", true, false},
    {"repeated_member_last_counts", R"({"outbounds":[1],"b":0,"outbounds":[2,3]})", true, true},
    {"repeated_member_last_not_a_list", R"({"outbounds":[1],"outbounds":null})", true, false},
    {"repeated_member_last_a_list", R"({"outbounds":5,"outbounds":[{"a":1}]})", true, true},
    {"deeper_member_is_built", R"({"x":{"outbounds":[1]}})", true, false},
    {"not_an_object", "[1]", false, false},
    {"fault_inside_the_list", R"({"outbounds":[{"a":}]})", false, false},
    {"escape_inside_the_list", R"({"outbounds":["\u0041"]})", false, false},
    {"text_after_the_object", R"({"outbounds":[1]} [2])", false, false},
};

class QuickJsonDeferring : public ::testing::TestWithParam<DeferCase> {};

TEST_P(QuickJsonDeferring, LeavesTheListInTheText) {
  const auto& c = GetParam();
  Json quick;
  DeferredList list;
  bool taken = quickParseJsonDeferring(c.text, "outbounds", quick, list);
  EXPECT_EQ(taken, c.taken);
  if (!taken) return;
  EXPECT_EQ(list.found, c.found);
  auto library = libraryParse(c.text);
  ASSERT_TRUE(library);
  if (list.found) {
    EXPECT_TRUE(sameDocument(quick["outbounds"], Json::array()));
    Json items = Json::array();
    for (auto [at, size] : list.items) {
      Json item;
      ASSERT_TRUE(quickParseJson(std::string_view(c.text).substr(at, size), item));
      items.push_back(std::move(item));
    }
    quick["outbounds"] = std::move(items);
  }
  EXPECT_TRUE(sameDocument(quick, *library));
}

INSTANTIATE_TEST_SUITE_P(Texts, QuickJsonDeferring, ::testing::ValuesIn(kDeferCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuickJsonDeferring, FirstValueAndDepth) {
  Json out;
  DeferredList list;
  ASSERT_TRUE(quickParseJsonDeferring(R"({"outbounds":[1]} [2])", "outbounds", out, list, true));
  EXPECT_EQ(list.items.size(), 1u);
  EXPECT_TRUE(quickParseJsonDeferring(R"({"outbounds":[[1]]})", "outbounds", out, list, false, 3));
  EXPECT_FALSE(
      quickParseJsonDeferring(R"({"outbounds":[[[1]]]})", "outbounds", out, list, false, 3));
}

// The first object of the text is read as the library reads that object alone; what follows it
// stays unread.
TEST(QuickJsonFirstObject, ReadsTheLeadingObjectOnly) {
  struct Case {
    const char* text;
    const char* object;  // what is read, or nullptr where the reader gives up
  } cases[] = {
      {R"({"a":[1,{"b":"c"}],"d":-2.5})", R"({"a":[1,{"b":"c"}],"d":-2.5})"},
      {R"( /* c */ {"a":1} [2] trailing)", R"({"a":1})"},
      {"[1]", nullptr},
      {R"("a")", nullptr},
      {R"({"a":})", nullptr},
      {R"({"a":"\u0041"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json quick;
    ASSERT_EQ(quickParseJsonFirstObject(c.text, quick), c.object != nullptr);
    if (c.object == nullptr) continue;
    auto library = libraryParse(c.object);
    ASSERT_TRUE(library);
    EXPECT_TRUE(sameDocument(quick, *library));
  }
  Json out;
  EXPECT_TRUE(quickParseJsonFirstObject(R"({"a":[[1]]})", out, 3));
  EXPECT_FALSE(quickParseJsonFirstObject(R"({"a":[[[1]]]})", out, 3));
}

}  // namespace
}  // namespace engine::option::detail
