// The streamed configuration against the whole typed one: for each document, the decode's
// failure, the check's verdict and the encoded text are the same either way.
#include "engine/option/streamed_options.h"

#include <gtest/gtest.h>

#include "engine/option/check.h"
#include "engine/option/codec.h"

namespace engine::option {
namespace {

using Json = nlohmann::ordered_json;

struct StreamedCase {
  const char* name;
  const char* json;
};
void PrintTo(const StreamedCase& c, std::ostream* os) { *os << c.name; }

const StreamedCase kStreamedDocuments[] = {
    {"no_outbounds", R"({"log":{"level":"warn"},"route":{"final":"direct"}})"},
    {"empty_outbounds", R"({"outbounds":[],"route":{"final":"direct"}})"},
    {"null_outbounds", R"({"outbounds":null})"},
    {"every_section", R"({"log":{"level":"info"},
      "dns":{"servers":[{"tag":"d","address":"udp://127.0.0.1","detour":"b"}],"final":"d"},
      "endpoints":[{"type":"wireguard","tag":"wg","address":["10.0.0.2/32"],"private_key":"k",
                    "peers":[{"address":"127.0.0.1","port":5,"public_key":"p"}],"detour":"a"}],
      "inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":1080}],
      "outbounds":[
        {"type":"shadowsocks","tag":"a","server":"127.0.0.1","server_port":1,
         "method":"aes-128-gcm","password":"p","multiplex":{"enabled":true}},
        {"type":"vmess","tag":"b","server":"127.0.0.1","server_port":2,"uuid":"u","detour":"a",
         "tls":{"enabled":true,"server_name":"x"},"transport":{"type":"ws","path":"/w"}},
        {"type":"selector","tag":"g","outbounds":["a","b","wg"],"default":"b"},
        {"type":"direct"}],
      "route":{"rules":[{"inbound":"in","outbound":"g"}],"final":"a"},
      "experimental":{"cache_file":{"enabled":true}}})"},
    {"members_out_of_order", R"({"outbounds":[{"tag":"a","type":"direct"}],"log":{}})"},
    {"not_an_object", R"([1,2])"},
    {"outbounds_not_a_list", R"({"outbounds":{"type":"direct"}})"},
    {"bad_field_in_an_outbound", R"({"outbounds":[{"type":"direct","tag":"a"},
      {"type":"socks","tag":"b","server_port":"x"}]})"},
    {"unknown_kind", R"({"outbounds":[{"type":"teleport","tag":"a"}]})"},
    {"fault_before_the_outbounds", R"({"log":{"level":5},"outbounds":[{"type":"x"}]})"},
    {"fault_after_the_outbounds", R"({"outbounds":[{"type":"direct"}],"route":{"final":1}})"},
    {"duplicate_tag", R"({"outbounds":[{"type":"direct","tag":"x"},{"type":"block","tag":"x"}]})"},
    {"endpoint_shares_a_tag", R"({"outbounds":[{"type":"direct","tag":"wg"}],
      "endpoints":[{"type":"wireguard","tag":"wg","address":["10.0.0.2/32"],"private_key":"k"}]})"},
    {"dangling_detour", R"({"outbounds":[
      {"type":"socks","tag":"a","server":"h","server_port":1,"detour":"nope"}]})"},
    {"detour_loop", R"({"outbounds":[
      {"type":"socks","tag":"a","server":"h","server_port":1,"detour":"b"},
      {"type":"socks","tag":"b","server":"h","server_port":1,"detour":"a"}]})"},
    {"unknown_group_member", R"({"outbounds":[{"type":"urltest","tag":"u","outbounds":["z"]}]})"},
    {"missing_password", R"({"outbounds":[{"type":"direct","tag":"d"},
      {"type":"trojan","tag":"t","server":"h","server_port":1}]})"},
    {"route_names_no_outbound", R"({"outbounds":[{"type":"direct","tag":"d"}],
      "route":{"final":"gone"}})"},
    {"comments_and_spaces", R"({"outbounds": /* servers */ [
      {"type":"direct", // the first
       "tag":"a"} /* between */ ,
      {"type":"socks","tag":"b","server":"h","server_port":1,"detour":"a"}
    ]})"},
    {"repeated_outbounds_member", R"({"outbounds":[{"type":"direct","tag":"a"}],
      "outbounds":[{"type":"block","tag":"b"},{"type":"direct","tag":"c"}]})"},
    {"escape_the_quick_reader_leaves", R"({"outbounds":[{"type":"direct","tag":"\u0061"}]})"},
};

class Streamed : public ::testing::TestWithParam<StreamedCase> {};

// The document given whole, or its text with the outbounds left in it.
enum class Input { kDocument, kText };

void decodesChecksAndEncodesAsTheWholeConfiguration(const char* json, Input input) {
  Json document = Json::parse(json, nullptr, true, /*ignore_comments=*/true);
  auto whole = decodeOptionsJson(document);
  std::expected<StreamedOptions, Error> streamed;
  if (input == Input::kDocument) {
    streamed = decodeStreamed(document);
  } else {
    auto parsed = parseLeavingOutbounds(json);
    ASSERT_TRUE(parsed) << parsed.error().message;
    streamed = decodeStreamed(std::move(*parsed));
  }
  ASSERT_EQ(whole.has_value(), streamed.has_value());
  if (!whole) {
    EXPECT_EQ(streamed.error().message, whole.error().message);
    EXPECT_EQ(streamed.error().path, whole.error().path);
    return;
  }
  EXPECT_TRUE(streamed->options.outbounds.empty());
  EXPECT_EQ(streamed->outbounds.size(), whole->outbounds.size());
  auto wholeChecked = checkOptions(*whole);
  auto streamedChecked = checkStreamed(*streamed);
  ASSERT_EQ(wholeChecked.has_value(), streamedChecked.has_value());
  if (!wholeChecked) {
    EXPECT_EQ(streamedChecked.error().message, wholeChecked.error().message);
    EXPECT_EQ(streamedChecked.error().path, wholeChecked.error().path);
  }
  EXPECT_EQ(encodeStreamedText(std::move(*streamed)), encodeOptionsText(*whole, -1));
}

TEST_P(Streamed, DecodesChecksAndEncodesAsTheWholeConfiguration) {
  decodesChecksAndEncodesAsTheWholeConfiguration(GetParam().json, Input::kDocument);
  decodesChecksAndEncodesAsTheWholeConfiguration(GetParam().json, Input::kText);
}

INSTANTIATE_TEST_SUITE_P(Documents, Streamed, ::testing::ValuesIn(kStreamedDocuments),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Streamed, EachOutboundIsSeenInOrderAndItsChangesAreKept) {
  Json document = Json::parse(R"({"outbounds":[{"type":"direct","tag":"a"},
      {"type":"socks","tag":"b","server":"h","server_port":1}]})");
  std::vector<std::string> seen;
  auto streamed = decodeStreamed(document, [&](Outbound& outbound) {
    seen.push_back(outbound.tag);
    outbound.tag += "-2";
  });
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  auto whole = decodeOptionsJson(document);
  ASSERT_TRUE(whole);
  for (auto& outbound : whole->outbounds) outbound.tag += "-2";
  EXPECT_EQ(encodeStreamedText(std::move(*streamed)), encodeOptionsText(*whole, -1));
}

}  // namespace
}  // namespace engine::option
