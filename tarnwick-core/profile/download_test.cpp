#include "tarnwick-core/profile/download.h"

#include <gtest/gtest.h>

#include "tarnwick-core/hcommon/bounded_read.h"
#include "base/testing/test_http_server.h"

namespace tarnwick::profile {
namespace {

using ::base::testing::TestHttpServer;
using ::base::testing::TestReply;

// A loopback port nothing listens on (bound once, then released).
uint16_t closedPort() {
  TestHttpServer probe;
  return probe.port();
}

class Download : public ::testing::Test {
 protected:
  DownloadSettings settings() {
    DownloadSettings s;
    s.mixedPort = closedPort();
    s.limit = std::chrono::milliseconds(300);
    s.checkUrl = server.url("/generate_204");
    s.runInstance = [this]() -> hcommon::Result<std::shared_ptr<viruz::InstanceService>> {
      ++instancesRun;
      return hcommon::fail("no instance in this test");
    };
    return s;
  }
  TestHttpServer server;
  int instancesRun = 0;
};

TEST_F(Download, TakesTheBodyAndMergesItsHeaderLines) {
  server.set("/sub",
             TestReply{200,
                       {{"profile-title", "From Header"}, {"Subscription-Userinfo", "upload=1"}},
                       "#profile-title: From Body\n{}"});
  auto r = downloadProfileContent(server.url("/sub"), settings());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Body, "#profile-title: From Body\n{}");
  EXPECT_EQ(hcommon::request::FirstHeader(r->Header, "Profile-Title"), "From Body");
  EXPECT_EQ(hcommon::request::FirstHeader(r->Header, "Subscription-Userinfo"), "upload=1");
  EXPECT_EQ(instancesRun, 0);
}

TEST_F(Download, FailuresNameTheirCause) {
  const uint16_t dead = closedPort();
  server.set("/500", TestReply{500, {}, "{\"outbounds\": []}"});
  server.set("/401", TestReply{401});
  server.set("/404", TestReply{404});
  server.set("/hang", TestReply{.hang = true});
  struct Case {
    std::string url;
    std::string errorHas;
    int instances;  // third tries started
  };
  const Case cases[] = {
      {server.url("/500"), "unexpected response status: 500 Internal Server Error", 0},
      {server.url("/404"), "unexpected response status: 404 Not Found", 0},
      {server.url("/401"), "Authentication error: 401 Unauthorized", 0},
      {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/sub", "only http and https", 0},
      {"file:///etc/passwd", "only http and https", 0},
      {"http://127.0.0.1:" + std::to_string(dead) + "/sub",
       ",error running instance: no instance in this test", 1},
      {server.url("/hang"), "timed out after 300 ms,error running instance", 1},
  };
  for (const auto& c : cases) {
    instancesRun = 0;
    auto r = downloadProfileContent(c.url, settings());
    ASSERT_FALSE(r) << c.url;
    EXPECT_NE(r.error().message.find(c.errorHas), std::string::npos) << r.error().message;
    EXPECT_EQ(instancesRun, c.instances) << c.url;
  }
  EXPECT_EQ(server.count("/sub"), 0u) << "no other scheme reaches the server";
}

TEST_F(Download, ABodyOverTheLimitIsFetchedOnce) {
  server.set("/huge", TestReply{200, {}, std::string(hcommon::kMaxDocumentSize + 1, '{')});
  DownloadSettings s = settings();
  s.limit = std::chrono::milliseconds(30000);
  auto r = downloadProfileContent(server.url("/huge"), s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("the body is larger than 64 MiB"), std::string::npos)
      << r.error().message;
  EXPECT_EQ(server.count("/huge"), 1u) << "no second route for an answer that was too large";
  EXPECT_EQ(instancesRun, 0);
}

TEST_F(Download, ThirdTryRunsARealInstanceAndFetchesThroughIt) {
  // Nothing answers on the URL, so all three tries run; the third one's instance is the real
  // engine the download starts by itself, warmed up against the local check URL.
  server.set("/generate_204", TestReply{204});
  DownloadSettings s = settings();
  s.runInstance = nullptr;
  // The instance's own URL tests and DNS servers stay on loopback too.
  s.instanceOptions = config::DefaultCoreOptions();
  s.instanceOptions->ConnectionTestUrl = server.url("/generate_204");
  s.instanceOptions->RemoteDnsAddress = "127.0.0.1";
  s.instanceOptions->DirectDnsAddress = "127.0.0.1";
  auto r = downloadProfileContent("http://127.0.0.1:" + std::to_string(closedPort()) + "/sub", s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(", Fragment: "), std::string::npos) << r.error().message;
  EXPECT_GE(server.count("/generate_204"), 1u) << "the instance pings the check URL first";
}

}  // namespace
}  // namespace tarnwick::profile
