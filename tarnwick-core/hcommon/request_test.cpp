#include "tarnwick-core/hcommon/request.h"

#include <gtest/gtest.h>

#include "base/testing/test_http_server.h"

namespace tarnwick::hcommon::request {
namespace {

using namespace std::chrono_literals;
using ::base::testing::TestHttpServer;
using ::base::testing::TestReply;

TEST(Request, CanonicalNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"PROFILE-UPDATE-INTERVAL", "Profile-Update-Interval"},
      {"x--y", "X--Y"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(Request, MasksWhatMayBeSecret) {
  const std::pair<const char*, const char*> urls[] = {
      {"https://h.example/sub/abcdef?token=x", "https://h.example/***"},
      {"https://user:pw@h.example:8443/", "https://h.example:8443/***"},
      {"http://h.example", "http://h.example"},
      {"http://h.example/", "http://h.example"},
      {"no scheme at all", "no******"},
  };
  for (const auto& [in, want] : urls) EXPECT_EQ(MaskUrl(in), want) << in;
  EXPECT_EQ(MaskSecret("s3cr3t-value-42"), "s3******");
  EXPECT_EQ(MaskSecret("short"), "******");
  EXPECT_EQ(MaskSecret(""), "******");
}

TEST(Request, SendsAndCollectsTheFinalResponse) {
  TestHttpServer server;
  server.set("/moved", TestReply{302, {{"Location", "/here"}, {"x-first", "1"}}});
  server.set(
      "/here",
      TestReply{200, {{"profile-title", "T"}, {"Set-Cookie", "a"}, {"set-cookie", "b"}}, "body"});
  Options options;
  options.limit = 2s;
  options.userAgent = "Agent/1";
  auto r = Send("GET", server.url("/moved"), options);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Status, "200 OK");
  EXPECT_EQ(r->Body, "body");
  EXPECT_EQ(FirstHeader(r->Header, "PROFILE-title"), "T");
  EXPECT_EQ(r->Header["Set-Cookie"], (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r->Header.contains("X-First")) << "headers of the redirect are dropped";
  EXPECT_EQ(server.lastRequest("/here").header("User-Agent"), "Agent/1");

  auto head = Send("HEAD", server.url("/here"), options);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Body, "");
  EXPECT_EQ(server.lastRequest("/here").method, "HEAD");
}

TEST(Request, Refusals) {
  TestHttpServer server;
  server.set("/hang", TestReply{.hang = true});
  server.set("/to-ftp", TestReply{302, {{"Location", "ftp://127.0.0.1/x"}}});
  Options quick;
  quick.limit = 200ms;
  struct Case {
    std::string method, url;
    std::string errorHas;
  };
  const Case cases[] = {
      {"", server.url("/"), "empty method"},
      {"GET", "", "empty url"},
      {"GET", "ftp://127.0.0.1/x", "only http and https"},
      {"GET", "file:///etc/passwd", "only http and https"},
      {"GET", server.url("/hang"), "timed out after 200 ms"},
      {"GET", server.url("/to-ftp"), "request failed"},
  };
  for (const auto& c : cases) {
    auto r = Send(c.method, c.url, quick);
    ASSERT_FALSE(r) << c.url;
    EXPECT_NE(r.error().message.find(c.errorHas), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace tarnwick::hcommon::request
