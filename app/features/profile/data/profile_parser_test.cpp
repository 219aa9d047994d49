#include "app/features/profile/data/profile_parser.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/core/testing/test_support.h"

namespace app::features::profile {
namespace {

std::string base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned v = 0;
  int bits = -6;
  for (unsigned char c : in) {
    v = (v << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(k[(v >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(k[((v << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

HeaderMap one(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  HeaderMap m;
  for (auto& [k, v] : pairs) m[k].push_back(v);
  return m;
}

TEST(SubscriptionInfoParsing, FiguresSentinelsAndMalformedPieces) {
  struct Case {
    const char* text;
    bool present;
    std::int64_t upload, total, expireSeconds;
  };
  const Case cases[] = {
      {"upload=1; download=2; total=0; expire=0", true, 1, kUnlimitedTotal, kNoExpirySeconds},
      {"upload=1; download=2; total=3", false, 0, 0, 0},
      {"upload=1.9; download=2; total=3; expire=4", true, 1, 3, 4},
      {"upload=1; download=2; total=abc; expire=", true, 1, kUnlimitedTotal, kNoExpirySeconds},
      // A closing ";" and empty pieces are skipped.
      {"upload=1; download=2; total=3; expire=4;", true, 1, 3, 4},
      {";upload=1;; download=2; total=3; expire=4; ", true, 1, 3, 4},
      {"Upload=1; download=2; total=3; expire=4", false, 0, 0, 0},
      {"upload=x; download=2; total=3; expire=4", false, 0, 0, 0},
      // Negative and out-of-range figures count as not given: no figures without upload and
      // download, an unlimited total, no end.
      {"upload=-1; download=2; total=3; expire=4", false, 0, 0, 0},
      {"upload=1; download=-2; total=3; expire=4", false, 0, 0, 0},
      {"upload=1e30; download=2; total=3; expire=4", false, 0, 0, 0},
      {"upload=1; download=2; total=-3; expire=4", true, 1, kUnlimitedTotal, 4},
      {"upload=1; download=2; total=3; expire=-4", true, 1, 3, kNoExpirySeconds},
      {"upload=1; download=2; total=3; expire=1e300", true, 1, 3, kNoExpirySeconds},
      {"upload=1; download=2; total=3; expire=8640000000001", true, 1, 3, kNoExpirySeconds},
  };
  for (auto& c : cases) {
    auto info = ProfileParser::parseSubscriptionInfo(c.text);
    ASSERT_EQ(info.has_value(), c.present) << c.text;
    if (!info) continue;
    EXPECT_EQ(info->upload, c.upload) << c.text;
    EXPECT_EQ(info->download, 2) << c.text;
    EXPECT_EQ(info->total, c.total) << c.text;
    EXPECT_EQ(info->expire.instant.time_since_epoch(), std::chrono::seconds(c.expireSeconds))
        << c.text;
    EXPECT_FALSE(info->expire.utc);
  }
  for (const char* bad :
       {"upload=1; download; total=3; expire=4", "upload=1; download=2; total=3; expire=inf"}) {
    EXPECT_THROW(ProfileParser::parseSubscriptionInfo(bad), SubscriptionFormatError) << bad;
  }
}

TEST(ProfileParser, NameFromTitleDispositionFragmentOrPath) {
  struct Case {
    std::string url;
    HeaderMap headers;
    std::string name;
  };
  const Case cases[] = {
      {"https://h.example/s", one({{"profile-title", "  My Sub  "}}), "My Sub"},
      {"https://h.example/s", one({{"profile-title", ("base64:" + base64("Ünï  ")).c_str()}}),
       "Ünï  "},
      {"https://h.example/s", one({{"content-disposition", "attachment; filename=\"file.yaml\""}}),
       "file.yaml"},
      {"https://h.example/s#Frag%20x", {}, "Frag%20x"},
      {"https://h.example/a/sub.yaml?flag=1", {}, "sub"},
      // The query and fragment never leak into the name, even when the path has no extension.
      {"https://h.example/a/sub?token=secret", {}, "sub"},
      {"https://h.example/a/", {}, "Remote Profile"},
  };
  for (auto& c : cases) {
    auto p = ProfileParser::parse(c.url, c.headers);
    EXPECT_EQ(p.name, c.name) << c.url;
    EXPECT_EQ(p.url, c.url);
    EXPECT_FALSE(p.active);
    EXPECT_EQ(p.id.size(), 36u);
  }
  // A repeated title counts as not given.
  HeaderMap twice;
  twice["profile-title"] = {"a", "b"};
  EXPECT_EQ(ProfileParser::parse("https://h.example/x.json", twice).name, "x");
}

TEST(ProfileParser, IntervalTestUrlFiguresAndFailures) {
  auto p = ProfileParser::parse(
      "https://h.example/s",
      one({{"profile-update-interval", "12"},
           {"test-url", "https://test.example/gen_204"},
           {"subscription-userinfo", "upload=1; download=2; total=10; expire=4102444800"},
           {"support-url", "https://support.example"},
           {"profile-web-page-url", "not a url"}}));
  ASSERT_TRUE(p.options);
  EXPECT_EQ(p.options->updateInterval, std::chrono::hours(12));
  EXPECT_EQ(p.testUrl, "https://test.example/gen_204");
  ASSERT_TRUE(p.subInfo);
  EXPECT_EQ(p.subInfo->supportUrl, "https://support.example");
  EXPECT_EQ(p.subInfo->webPageUrl, std::nullopt);

  // Web page and support addresses only come with figures.
  auto noFigures = ProfileParser::parse("https://h.example/s",
                                        one({{"support-url", "https://support.example"}}));
  EXPECT_FALSE(noFigures.subInfo);

  // A negative or unstorable interval is not given.
  for (const char* interval : {"-12", "-1", "2562047788015216"}) {
    auto q =
        ProfileParser::parse("https://h.example/s", one({{"profile-update-interval", interval}}));
    EXPECT_FALSE(q.options) << interval;
  }
  EXPECT_EQ(ProfileParser::parse("https://h.example/s", one({{"profile-update-interval", "0"}}))
                .options->updateInterval,
            std::chrono::hours(0));

  EXPECT_THROW(
      ProfileParser::parse("https://h.example/s", one({{"profile-update-interval", "1h"}})),
      SubscriptionFormatError);
  EXPECT_THROW(ProfileParser::parse("https://h.example/s", one({{"profile-title", "base64:%%%"}})),
               SubscriptionFormatError);
  EXPECT_THROW(ProfileParser::parse("https://h.example:99999999/s", {}), SubscriptionFormatError);
}

TEST(ContentHeaders, FirstTenCommentLinesFirstOccurrenceWins) {
  std::string lines =
      "# Profile-Title : My Sub\n//profile-update-interval: 6\n"
      "#profile-title: Second\n#unknown: x\n#test-url:\n"
      "#support-url: https://s.example/a:b\n";
  auto h = parseHeadersFromContent(lines);
  EXPECT_EQ(h["profile-title"], std::vector<std::string>{"My Sub"});
  EXPECT_EQ(h["profile-update-interval"], std::vector<std::string>{"6"});
  EXPECT_EQ(h["support-url"], std::vector<std::string>{"https://s.example/a:b"});
  EXPECT_FALSE(h.contains("unknown"));
  EXPECT_FALSE(h.contains("test-url"));

  EXPECT_EQ(parseHeadersFromContent(base64(lines))["profile-title"],
            std::vector<std::string>{"My Sub"});

  std::string late;
  for (int i = 0; i < 10; ++i) late += "{}\n";
  late += "#profile-title: Late\n";
  EXPECT_TRUE(parseHeadersFromContent(late).empty());
}

TEST(ContentHeaders, ContentFillsInOnlyWhenFewerThanFourHeadersCame) {
  core::testing::TempDataHome home;
  auto staging = home.path() / "staging.json";
  {
    std::ofstream out(staging);
    out << "#profile-title: From Content\n#support-url: https://c.example\n{}\n";
  }
  HeaderMap four = one({{"profile-title", "Header"},
                        {"subscription-userinfo", "upload=1; download=1; total=2; expire=3"},
                        {"profile-update-interval", "1"},
                        {"test-url", "https://t.example"}});
  EXPECT_EQ(populateHeaders(four, staging), four);

  HeaderMap three = one({{"profile-title", "Header"}, {"profile-update-interval", "1"}});
  auto filled = populateHeaders(three, staging);
  EXPECT_EQ(filled["profile-title"], std::vector<std::string>{"Header"});
  EXPECT_EQ(filled["support-url"], std::vector<std::string>{"https://c.example"});

  {
    std::ofstream out(staging, std::ios::binary);
    out << "\xff\xfe not text";
  }
  EXPECT_ANY_THROW(populateHeaders(three, staging));
}

}  // namespace
}  // namespace app::features::profile
