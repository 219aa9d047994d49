#include "tarnwick-core/profile/profile_headers.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarnwick::profile {
namespace {

ProfileEntity parsed(const std::string& url, const HeaderMap& headers) {
  ProfileEntity p;
  p.url = url;
  Parse(p, headers);
  return p;
}

TEST(ProfileHeaders, NameComesFromTheFirstSourceThatGivesOne) {
  struct Case {
    const char* label;
    std::string url;
    HeaderMap headers;
    std::string name;
  };
  const std::string sub = "https://host.example:8443/api/sub.yaml";
  const Case cases[] = {
      {"title header, trimmed", sub, {{"Profile-Title", {"  Work  "}}}, "Work"},
      {"base64 title", sub, {{"Profile-Title", {"base64:TXkgTGlzdA=="}}}, "My List"},
      {"base64 title, broken tail keeps its head",
       sub,
       {{"Profile-Title", {"base64:TXkgTGlzdA!"}}},
       "My Lis"},
      {"empty base64 title falls through", sub, {{"Profile-Title", {"base64:"}}}, "sub"},
      {"content disposition",
       sub,
       {{"Content-Disposition", {"attachment; filename=\"office.json\""}}},
       "office.json"},
      {"disposition path stays a plain name",
       sub,
       {{"Content-Disposition", {"attachment; filename=\"../../etc/passwd\""}}},
       "passwd"},
      {"disposition with backslashes",
       sub,
       {{"Content-Disposition", {"attachment; filename=\"..\\\\evil.txt\""}}},
       "evil.txt"},
      {"control characters dropped", sub, {{"Profile-Title", {"A\x1b[2JB"}}}, "A[2JB"},
      {"fragment", sub + "#Work", {}, "Work"},
      {"encoded fragment", sub + "#My%20List", {}, "My List"},
      {"path segment without extension", sub, {}, "sub"},
      {"query is not part of the path", "https://h.example/list.txt?token=x", {}, "list"},
      {"first extension cuts", "https://h.example/a.json.b", {}, "a"},
      {"other extensions stay", "https://h.example/feed.conf", {}, "feed.conf"},
      {"trailing slash gives the host", "https://h.example:8443/", {}, "h.example:8443"},
      {"user information is not the host", "https://user:pw@h.example/", {}, "h.example"},
      {"nothing at all", "", {}, "Remote Profile"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.url, c.headers).name, c.name) << c.label;
  }
}

TEST(ProfileHeaders, KeepsANameAlreadySet) {
  ProfileEntity p;
  p.name = "Mine";
  p.url = "https://h.example/sub";
  Parse(p, {{"Profile-Title", {"Theirs"}}});
  EXPECT_EQ(p.name, "Mine");
}

TEST(ProfileHeaders, UpdateIntervalInHours) {
  struct Case {
    std::string value;
    int64_t ms;
  };
  const Case cases[] = {{"12", 43200000}, {"1.5", 5400000}, {"0", 0},    {"abc", 0},
                        {"12h", 0},       {"-1", 0},        {"-0.5", 0}, {"", 0}};
  for (const auto& c : cases) {
    auto p = parsed("https://h.example/s", {{"Profile-Update-Interval", {c.value}}});
    ASSERT_TRUE(p.options) << c.value;
    EXPECT_EQ(p.options->update_interval, c.ms) << c.value;
  }
  EXPECT_FALSE(parsed("https://h.example/s", {}).options);
}

TEST(ProfileHeaders, SubscriptionFigures) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string value;
    SubscriptionInfo want;
  };
  const Case cases[] = {
      {"upload=1; download=2", {1, 2, kMax, 92233720368, "", ""}},
      {"upload=1; download=2; total=0; expire=0", {1, 2, kMax, 92233720368, "", ""}},
      {"upload=5;download=6;total=100;expire=1700000000", {5, 6, 100, 1700000000, "", ""}},
      {"upload = x ; total=7=8; expire=9", {0, 0, kMax, 9, "", ""}},
      {"total=3; total=4", {0, 0, 4, 92233720368, "", ""}},
      {"Upload=1", {0, 0, kMax, 92233720368, "", ""}},  // keys keep their case
      // Negative figures count as not given.
      {"upload=-1; download=-2; total=-3; expire=-4", {0, 0, kMax, 92233720368, "", ""}},
      {"upload=5; download=6; total=100; total=-1; expire=-1700000000",
       {5, 6, kMax, 92233720368, "", ""}},
  };
  for (const auto& c : cases) {
    auto p = parsed("https://h.example/s", {{"Subscription-Userinfo", {c.value}}});
    ASSERT_TRUE(p.sub_info) << c.value;
    EXPECT_EQ(p.sub_info->upload, c.want.upload) << c.value;
    EXPECT_EQ(p.sub_info->download, c.want.download) << c.value;
    EXPECT_EQ(p.sub_info->total, c.want.total) << c.value;
    EXPECT_EQ(p.sub_info->expire, c.want.expire) << c.value;
  }
  EXPECT_FALSE(parsed("https://h.example/s", {}).sub_info);
}

TEST(ProfileHeaders, PagesNeedSubscriptionInfoAndAnAbsoluteAddress) {
  auto p = parsed("https://h.example/s", {{"Subscription-Userinfo", {"upload=1"}},
                                          {"Profile-Web-Page-Url", {"https://h.example/me"}},
                                          {"Support-Url", {"relative/help"}}});
  ASSERT_TRUE(p.sub_info);
  EXPECT_EQ(p.sub_info->web_page_url, "https://h.example/me");
  EXPECT_EQ(p.sub_info->support_url, "");
  auto q = parsed("https://h.example/s",
                  {{"Subscription-Userinfo", {"upload=1"}}, {"Support-Url", {"/help"}}});
  EXPECT_EQ(q.sub_info->support_url, "/help");
  auto none = parsed("https://h.example/s", {{"Profile-Web-Page-Url", {"https://h.example/me"}}});
  EXPECT_FALSE(none.sub_info);
}

TEST(ProfileHeaders, DurationTexts) {
  struct Case {
    std::string text;
    std::optional<int64_t> ms;
  };
  const Case cases[] = {{"12h", 43200000},    {"1h30m", 5400000},  {"1.5h", 5400000},
                        {"250ms", 250},       {"-2m", -120000},    {"0", 0},
                        {"12", std::nullopt}, {"h", std::nullopt}, {"1x", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseDurationMs(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace tarnwick::profile
