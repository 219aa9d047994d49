#include "toolkit/router/location.h"

#include <gtest/gtest.h>

#include "base/percent_encoding.h"

namespace tk::router {
namespace {

TEST(Location, BuildsPathWithOptionalQuery) {
  EXPECT_EQ(buildLocation("/add"), "/add");
  EXPECT_EQ(buildLocation("/add", {{"url", "https://x.io/a?b=c"}}),
            "/add?url=https%3A%2F%2Fx.io%2Fa%3Fb%3Dc");
  EXPECT_EQ(buildLocation("/add", {{"url", ""}}), "/add?url=");
  EXPECT_EQ(buildLocation("/config-options", {{"section", "dns"}, {"x", "1 2"}}),
            "/config-options?section=dns&x=1%202");
}

TEST(Location, ParsesPathQueryAndFragment) {
  struct Case {
    const char* location;
    std::string path;
    QueryParameters query;
  };
  const Case cases[] = {
      {"/", "/", {}},
      {"", "/", {}},
      {"/settings/", "/settings", {}},
      {"settings", "/settings", {}},
      {"/add?url=https%3A%2F%2Fx.io", "/add", {{"url", "https://x.io"}}},
      {"/add?url=a+b&url=second&flag", "/add", {{"url", "a b"}, {"url", "second"}, {"flag", ""}}},
      {"/logs?#top", "/logs", {}},
  };
  for (const auto& c : cases) {
    auto parsed = parseLocation(c.location);
    EXPECT_EQ(parsed.path, c.path) << c.location;
    EXPECT_EQ(parsed.query, c.query) << c.location;
  }
  EXPECT_EQ(parseLocation("/logs#top").fragment, "top");
  EXPECT_EQ(*findQueryValue(parseLocation("/a?k=1&k=2").query, "k"), "1");
}

}  // namespace
}  // namespace tk::router
