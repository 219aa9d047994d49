#include "app/core/net/host_lookup.h"

#include <gtest/gtest.h>

#include "app/core/testing/scripted_resolver.h"
#include "base/testing/test_http_server.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace app::core::net {
namespace {

using ::base::testing::TestHttpServer;
using ::base::testing::TestReply;
using nlohmann::json;
using testing::ScriptedResolver;

TEST(HostLookupRules, PrivateAddressesAndDnsJsonAnswers) {
  for (const char* p : {"127.0.0.1", "10.2.3.4", "172.20.0.1", "192.168.1.1", "169.254.1.1",
                        "198.19.0.1", "0.1.2.3", "::", "::1", "fd00::1", "fe80::1", "junk"}) {
    EXPECT_TRUE(isPrivateOrLoopback(p)) << p;
  }
  for (const char* p : {"8.8.8.8", "172.32.0.1", "198.20.0.1", "2001:db8::1"}) {
    EXPECT_FALSE(isPrivateOrLoopback(p)) << p;
  }
  EXPECT_EQ(
      publicAddressInDnsJson(json::parse(
          R"({"Answer":[{"data":"cname.example."},{"data":"10.0.0.1"},{"data":" 9.9.9.9 "}]})")),
      "9.9.9.9");
  EXPECT_EQ(publicAddressInDnsJson(json::parse(R"({"Answer":[{"data":"10.0.0.1"}]})")),
            std::nullopt);
  EXPECT_EQ(publicAddressInDnsJson(json::parse(R"({"Answer":{"data":"9.9.9.9"}})")), std::nullopt);
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class HostLookupTest : public ::testing::Test {
 protected:
  tk::Future<std::optional<std::string>> start(const TestHttpServer& server,
                                               const std::string& host) {
    return lookupPublicAddress(
        {.client = client_,
         .resolver = dns_,
         .dohResolvers = {server.url("/doh1"), server.url("/doh2"), server.url("/doh3")},
         .clock = clock_,
         .systemLimit = std::chrono::seconds(2),
         .request = {}},
        host);
  }
  std::optional<std::string> lookUp(const TestHttpServer& server, const std::string& host) {
    auto f = start(server, host);
    EXPECT_TRUE(tk::runUntil([&] { return f.isReady(); }));
    return f.value();
  }

  tk::VirtualClock clock_;
  http_client::DioHttpClient client_{std::chrono::seconds(15), "test-agent"};
  std::shared_ptr<ScriptedResolver> dns_ = std::make_shared<ScriptedResolver>();
};

// Literals and what the system resolver gives decide without any resolver over HTTPS.
TEST_F(HostLookupTest, LiteralsAndSystemAnswers) {
  struct Case {
    const char* host;
    std::optional<std::vector<std::string>> system;
    std::optional<std::string> want;
  } cases[] = {
      {"8.8.8.8", std::nullopt, "8.8.8.8"},
      {"2001:db8::5", std::nullopt, "2001:db8::5"},
      {"10.0.0.1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"cn.example", std::vector<std::string>{"10.0.0.9", "1.0.1.7", "8.8.4.4"}, "1.0.1.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    dns_->answer = c.system;
    dns_->asked.clear();
    TestHttpServer server;
    EXPECT_EQ(lookUp(server, c.host), c.want);
    EXPECT_EQ(dns_->asked.size(), c.system ? 1u : 0u);
    EXPECT_TRUE(server.requests().empty());
  }
}

// A name the system resolver cannot place goes to the resolvers over HTTPS in order, each
// passed over when it fails, answers no JSON, no public address or a body nested too deep;
// the first public answer ends the look-up.
TEST_F(HostLookupTest, ResolversOverHttpsInOrder) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> system;  // none: the resolver fails
    TestReply doh1, doh2, doh3;
    std::optional<std::string> want;
    std::size_t asked;  // resolvers over HTTPS asked
  } cases[] = {
      {"the system fails, the first answers", std::nullopt,
       TestReply::ok(R"({"Answer":[{"data":"9.9.9.1"}]})"), TestReply::ok("{}"),
       TestReply::ok("{}"), "9.9.9.1", 1},
      {"the system gives only private ones", std::vector<std::string>{"192.168.0.2"},
       TestReply{404, {}, "not json"}, TestReply::ok(R"({"Answer":[{"data":"198.18.0.6"}]})"),
       TestReply::ok(R"({"Answer":[{"data":"9.9.9.3"}]})"), "9.9.9.3", 3},
      {"no address, and a body nested too deep", std::nullopt,
       TestReply::ok(R"({"Answer":[{"data":"not-an-address"}]})"), TestReply::ok(nested(200)),
       TestReply::ok(R"({"Answer":[{"data":"9.9.9.3"}]})"), "9.9.9.3", 3},
      {"none answers", std::nullopt, TestReply::ok("[]"), TestReply::ok("null"),
       TestReply::ok(R"({"Answer":[]})"), std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    server.set("/doh1/resolve", c.doh1);
    server.set("/doh2/resolve", c.doh2);
    server.set("/doh3/dns-query", c.doh3);
    dns_->answer = c.system;
    EXPECT_EQ(lookUp(server, "a b.example"), c.want);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.asked);
    const char* paths[] = {"/doh1/resolve", "/doh2/resolve", "/doh3/dns-query"};
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].path, paths[i]);
      EXPECT_EQ(requests[i].target, std::string(paths[i]) + "?name=a%20b.example&type=A");
      EXPECT_EQ(requests[i].header("accept") == "application/dns-json", i == 2) << i;
    }
  }
}

// A system resolver that does not answer within the limit (on the look-up's clock) gives way to
// the resolvers over HTTPS.
TEST_F(HostLookupTest, ASlowSystemResolverGivesWayAtItsLimit) {
  dns_->hang = true;
  TestHttpServer server;
  server.set("/doh1/resolve", TestReply::ok(R"({"Answer":[{"data":"9.9.9.9"}]})"));
  auto f = start(server, "slow.example");
  ASSERT_TRUE(tk::runUntil([&] { return !dns_->asked.empty(); }));
  EXPECT_FALSE(f.isReady());
  EXPECT_TRUE(server.requests().empty());
  clock_.advance(std::chrono::seconds(2));
  ASSERT_TRUE(tk::runUntil([&] { return f.isReady(); }));
  EXPECT_EQ(f.value(), "9.9.9.9");
}

}  // namespace
}  // namespace app::core::net
