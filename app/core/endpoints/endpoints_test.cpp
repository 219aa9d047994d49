#include "app/core/endpoints/endpoints.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace app::core::endpoints {
namespace {

TEST(EndpointsTest, DefaultsAreTheBuildSettings) {
  const auto e = Endpoints::defaults();
  EXPECT_EQ(e.get("api_url"), "https://api.vexlane.example/");
  EXPECT_EQ(e.get("web_host"), "https://vexlane.example");
  EXPECT_THROW(e.get("no_such_endpoint"), std::logic_error);
}

TEST(EndpointsTest, OverridesReplaceOnlyTheNamedMembers) {
  auto e =
      Endpoints::withOverrides(Endpoints::defaults(), R"({"api_url": "http://127.0.0.1:8123/"})");
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->get("api_url"), "http://127.0.0.1:8123/");
  EXPECT_EQ(e->get("web_host"), "https://vexlane.example");
}

// The build's placeholder address for the account service is told with what to do about it; a
// real address, a loopback one included, is not.
TEST(EndpointsTest, ThePlaceholderServiceAddressIsTold) {
  const auto notice = Endpoints::defaults().placeholderNotice();
  ASSERT_TRUE(notice.has_value());
  for (const char* part : {"https://api.vexlane.example/", "VEXLANE_ENDPOINTS=", "make demo"}) {
    EXPECT_NE(notice->find(part), std::string::npos) << part << " in " << *notice;
  }
  for (const char* api : {"http://127.0.0.1:8123/", "https://api.example.org/",
                          "https://example.net/", "http://[::1]:80/"}) {
    auto e = Endpoints::withOverrides(Endpoints::defaults(),
                                      std::string(R"({"api_url": ")") + api + R"("})");
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_EQ(e->placeholderNotice(), std::nullopt) << api;
  }
}

TEST(EndpointsTest, BadDocumentsAreRefusedWithTheReason) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"api_urll": "http://x/"})", "unknown endpoint \"api_urll\""},
      {R"({"api_url": 8080})", "endpoint \"api_url\" must be a string"},
      {R"(["api_url"])", "the endpoints file must hold a JSON object"},
      {R"({"api_url": )", "the endpoints file is not valid JSON"},
  };
  for (const auto& c : cases) {
    auto e = Endpoints::withOverrides(Endpoints::defaults(), c.text);
    ASSERT_FALSE(e.has_value()) << c.text;
    EXPECT_EQ(e.error(), c.error) << c.text;
  }
}

TEST(EndpointsTest, TheEnvironmentNamesTheFile) {
  base::testing::TempDir dir;
  const auto path = dir.path() / "endpoints.json";
  std::ofstream(path) << R"({"web_host": "http://127.0.0.1:9/"})";

  ::setenv(kEnvironmentVariable, path.c_str(), 1);
  auto e = Endpoints::fromEnvironment();
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->get("web_host"), "http://127.0.0.1:9/");

  ::setenv(kEnvironmentVariable, (dir.path() / "missing.json").c_str(), 1);
  e = Endpoints::fromEnvironment();
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().find("missing.json"), std::string::npos) << e.error();

  ::setenv(kEnvironmentVariable, dir.path().c_str(), 1);  // a directory is not a file
  EXPECT_FALSE(Endpoints::fromEnvironment().has_value());

  ::unsetenv(kEnvironmentVariable);
  e = Endpoints::fromEnvironment();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->get("web_host"), "https://vexlane.example");
}

}  // namespace
}  // namespace app::core::endpoints
