#include "toolkit/plugins/url_launcher/url_launcher.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tk::plugins {
namespace {

TEST(UrlLauncher, AllowListAcceptsOnlyWebAndMailUrls) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/store?plan=1#top", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://Example.COM/", true},
      {"mailto:support@example.com?subject=Hi", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/file", false},
      {"sing-box://import-remote-profile?url=x", false},
      {"ssh://host", false},
      {"https://", false},
      {"https:///path-only", false},
      {"example.com", false},
      {"", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n", false},
      {"https://exa\x01mple.com/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkLaunchableUrl(c.url).has_value(), c.allowed) << c.url;
  }
  EXPECT_NE(checkLaunchableUrl("file:///x").error().find("\"file\""), std::string::npos);
}

class FakeOpener {
 public:
  UriOpener opener() {
    return [this](const std::string& url, std::function<void(UrlLauncher::Result)> done) {
      opened.push_back(url);
      done(nextResult);
    };
  }
  std::vector<std::string> opened;
  UrlLauncher::Result nextResult;
};

void runPendingEvents() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(UrlLauncher, OnlyCheckedUrlsReachTheDesktop) {
  FakeOpener fake;
  auto launcher = makeUrlLauncher(fake.opener());
  EXPECT_TRUE(launcher->canLaunch("https://example.com"));
  EXPECT_FALSE(launcher->canLaunch("file:///tmp/x"));

  std::vector<UrlLauncher::Result> results;
  launcher->launch("https://example.com/a", [&](UrlLauncher::Result r) { results.push_back(r); });
  launcher->launch("file:///tmp/x", [&](UrlLauncher::Result r) { results.push_back(r); });
  // The refusal comes back on the main loop, not from inside launch.
  ASSERT_EQ(results.size(), 1u);
  runPendingEvents();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].has_value());
  EXPECT_FALSE(results[1].has_value());
  EXPECT_EQ(fake.opened, (std::vector<std::string>{"https://example.com/a"}));
}

TEST(UrlLauncher, OpenerFailureReachesTheCaller) {
  FakeOpener fake;
  fake.nextResult = std::unexpected("no handler");
  auto launcher = makeUrlLauncher(fake.opener());
  std::optional<UrlLauncher::Result> result;
  launcher->launch("mailto:a@b.c", [&](UrlLauncher::Result r) { result = r; });
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), "no handler");
}

}  // namespace
}  // namespace tk::plugins
