// An engine instance with its DNS side and rule sets against real peers on loopback: dnsmasq as
// the upstream, dig against a dns-in inbound routed by hijack-dns, curl through the mixed port
// to fake addresses and to names the dialers resolve through the DNS side, and a local rule set
// sending a domain to block.
#include "engine/box.h"
#include "engine/testing/box_config.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/testing/peers.h"

namespace engine {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace base::testing;
using namespace engine::testing;

// A port free on 127.0.0.1 for both TCP and UDP.
uint16_t freeDualPort() {
  asio::io_context io;
  for (int i = 0; i < 50; ++i) {
    uint16_t p = freePort();
    asio::ip::udp::socket u(io);
    u.open(asio::ip::udp::v4());
    boost::system::error_code ec;
    u.bind({asio::ip::make_address("127.0.0.1"), p}, ec);
    if (!ec) return p;
  }
  throw std::runtime_error("no free port");
}

bool haveTools() {
  return access("/usr/sbin/dnsmasq", X_OK) == 0 && run("command -v dig").status == 0 &&
         run("command -v curl").status == 0;
}

// dnsmasq answering web.test with 127.0.0.1 and example.test with 127.0.0.9, gone.test with
// NXDOMAIN, and refusing the rest.
class Dnsmasq {
 public:
  Dnsmasq()
      : port_(freeDualPort()),
        proc_({"/usr/sbin/dnsmasq", "--no-daemon", "--port=" + portText(port_),
               "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
               "--address=/web.test/127.0.0.1", "--address=/example.test/127.0.0.9",
               "--address=/gone.test/", "-C", "/dev/null", "--pid-file=", "--user="}) {
    if (!waitFor([&] { return canConnect(port_); }))
      throw std::runtime_error("dnsmasq did not start");
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  Process proc_;
};

class BoxDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTools()) GTEST_SKIP() << "dnsmasq, dig or curl is not installed";
    site_.write("hello.txt", "hello through the engine\n");
    http_ = std::make_unique<HttpServer>(site_.path());
    dnsmasq_ = std::make_unique<Dnsmasq>();
    dir_.write("ads.json", R"({"version": 2, "rules": [{"domain_suffix": ["ads.test"]}]})");

    json config = {
        {"log", {{"level", "debug"}, {"output", dir_.file("box.log")}}},
        {"inbounds",
         {{{"type", "direct"},
           {"tag", "dns-in"},
           {"listen", "127.0.0.1"},
           {"listen_port", dnsPort_}},
          {{"type", "mixed"},
           {"tag", "mixed-in"},
           {"listen", "127.0.0.1"},
           {"listen_port", mixedPort_}}}},
        {"outbounds",
         {{{"type", "direct"}, {"tag", "direct"}}, {{"type", "block"}, {"tag", "block"}}}},
        {"dns",
         {{"servers",
           {{{"type", "udp"},
             {"tag", "up"},
             {"server", "127.0.0.1"},
             {"server_port", dnsmasq_->port()}},
            {{"type", "fakeip"}, {"tag", "fake"}, {"inet4_range", "198.18.0.0/15"}}}},
          {"rules", {{{"domain_suffix", {"web.test"}}, {"server", "fake"}}}},
          {"final", "up"}}},
        {"route",
         {{"rules",
           {{{"inbound", {"dns-in"}}, {"action", "hijack-dns"}},
            {{"rule_set", {"ads"}}, {"outbound", "block"}}}},
          {"rule_set",
           {{{"type", "local"},
             {"tag", "ads"},
             {"format", "source"},
             {"path", dir_.file("ads.json")}}}},
          {"final", "direct"}}}};
    BoxOptions o;
    const nlohmann::json oConfig = std::move(config);
    box_ = Box::create(engine::testing::configFrom(oConfig), std::move(o));
    box_->start();
  }
  void TearDown() override {
    if (box_) box_->close();
  }

  std::string dig(const std::string& args) {
    return run("dig @127.0.0.1 -p " + portText(dnsPort_) + " +time=3 +tries=1 " + args).out;
  }
  std::string hello(const std::string& host) {
    return "http://" + host + ":" + portText(http_->port()) + "/hello.txt";
  }

  base::testing::TempDir site_, dir_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<Dnsmasq> dnsmasq_;
  uint16_t dnsPort_ = freeDualPort();
  uint16_t mixedPort_ = freePort();
  std::shared_ptr<Box> box_;
};

const std::string kHello = "hello through the engine\n";

TEST_F(BoxDnsTest, DigAgainstDnsInIsAnsweredByTheUpstream) {
  EXPECT_EQ(dig("+short example.test"), "127.0.0.9\n");
  EXPECT_EQ(dig("+short +tcp example.test"), "127.0.0.9\n");
  // The upstream's own error answers come back as they are, not as a failure of ours.
  EXPECT_NE(dig("x.gone.test").find("status: NXDOMAIN"), std::string::npos);
  EXPECT_NE(dig("unknown.invalid").find("status: REFUSED"), std::string::npos);
}

// A burst of queries from one client, all in flight at once: the instance answers them on its
// I/O threads, and every query gets exactly one answer, its own (id, status and address).
TEST_F(BoxDnsTest, ABurstOfQueriesIsAnsweredWholeAcrossTheThreads) {
  struct Case {
    std::string name;
    uint8_t rcode;
    std::string address;  // the A record's four bytes, empty for none
  };
  const std::vector<Case> cases = {{"example.test", 0, std::string("\x7f\x00\x00\x09", 4)},
                                   {"x.gone.test", 3, ""},
                                   {"unknown.invalid", 5, ""}};
  asio::io_context io;
  asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  // A bound for a lost answer, so a failure ends the test instead of hanging it.
  timeval bound{20, 0};
  ASSERT_EQ(::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), dnsPort_);
  constexpr uint16_t kQueries = 120;  // within the sockets' default receive buffers
  for (uint16_t id = 0; id < kQueries; ++id) {
    std::string q = {char(id >> 8), char(id & 0xFF), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::string name = cases[id % cases.size()].name;
    for (std::size_t at = 0; at <= name.size();) {
      std::size_t dot = std::min(name.find('.', at), name.size());
      q += char(dot - at) + name.substr(at, dot - at);
      at = dot + 1;
    }
    q += std::string("\x00\x00\x01\x00\x01", 5);
    client.send_to(asio::buffer(q), server);
  }
  std::vector<int> answered(kQueries, 0);
  char buf[1500];
  for (uint16_t i = 0; i < kQueries; ++i) {
    const ssize_t got = ::recv(client.native_handle(), buf, sizeof buf, 0);
    ASSERT_GE(got, 12) << "answers received: " << i;
    const std::size_t n = static_cast<std::size_t>(got);
    const uint16_t id = static_cast<uint16_t>((uint8_t(buf[0]) << 8) | uint8_t(buf[1]));
    ASSERT_LT(id, kQueries);
    ++answered[id];
    const Case& c = cases[id % cases.size()];
    EXPECT_EQ(buf[3] & 0x0F, c.rcode) << c.name;
    const std::size_t records = (uint8_t(buf[6]) << 8) | uint8_t(buf[7]);
    if (c.address.empty()) {
      EXPECT_EQ(records, 0u) << c.name;
    } else {
      ASSERT_EQ(records, 1u) << c.name;
      EXPECT_EQ(std::string(buf + n - 4, 4), c.address) << c.name;
    }
  }
  EXPECT_EQ(std::count(answered.begin(), answered.end(), 1), kQueries);
}

TEST_F(BoxDnsTest, FakeAddressLeadsToTheDomainItStandsFor) {
  std::string fake = dig("+short web.test");
  ASSERT_FALSE(fake.empty());
  fake.pop_back();
  ASSERT_TRUE(fake.starts_with("198.18.")) << fake;
  // The same name keeps its address.
  EXPECT_EQ(dig("+short web.test"), fake + "\n");
  // Through the mixed port to the fake address, by HTTP CONNECT and SOCKS5: the router puts the
  // domain back and the direct dialer resolves it through the upstream, never to a fake address.
  EXPECT_EQ(curl("-p -x http://127.0.0.1:" + portText(mixedPort_) + " " + hello(fake)).out, kHello);
  EXPECT_EQ(curl("--socks5 127.0.0.1:" + portText(mixedPort_) + " " + hello(fake)).out, kHello);
  // A name only the upstream knows is resolved by the dialer through the DNS side.
  EXPECT_EQ(
      curl("--socks5-hostname 127.0.0.1:" + portText(mixedPort_) + " " + hello("web.test")).out,
      kHello);
}

TEST_F(BoxDnsTest, LocalRuleSetSendsItsDomainsToBlockAndCloseIsIdempotent) {
  auto blocked =
      curl("--socks5-hostname 127.0.0.1:" + portText(mixedPort_) + " " + hello("www.ads.test"));
  EXPECT_NE(blocked.status, 0);
  EXPECT_EQ(blocked.out, "");
  // The same origin under a name outside the set goes through.
  EXPECT_EQ(
      curl("--socks5-hostname 127.0.0.1:" + portText(mixedPort_) + " " + hello("127.0.0.1")).out,
      kHello);

  box_->close();
  box_->close();
  EXPECT_TRUE(box_->closed());
  EXPECT_FALSE(canConnect(mixedPort_));
  EXPECT_EQ(run("dig @127.0.0.1 -p " + portText(dnsPort_) + " +short +time=1 +tries=1 example.test")
                .out.find("127.0.0.9"),
            std::string::npos);
}

// A route rule's "resolve" action asks the DNS server it names, past the DNS rules: the DNS rules
// pin web.test to 127.0.0.2, the named upstream answers 127.0.0.1, and only that address reaches
// the direct rule (the final outbound blocks).
TEST(BoxResolveAction, AsksTheNamedServerBeforeTheNextRules) {
  if (!haveTools()) GTEST_SKIP() << "dnsmasq, dig or curl is not installed";
  base::testing::TempDir site;
  site.write("hello.txt", kHello);
  HttpServer http(site.path());
  Dnsmasq dnsmasq;
  const uint16_t mixedPort = freePort();
  const auto configWith = [&](json resolveRule) {
    return json{
        {"log", {{"disabled", true}}},
        {"inbounds",
         {{{"type", "mixed"},
           {"tag", "mixed-in"},
           {"listen", "127.0.0.1"},
           {"listen_port", mixedPort}}}},
        {"outbounds",
         {{{"type", "direct"}, {"tag", "direct"}}, {{"type", "block"}, {"tag", "block"}}}},
        {"dns",
         {{"servers",
           {{{"type", "udp"},
             {"tag", "up"},
             {"server", "127.0.0.1"},
             {"server_port", dnsmasq.port()}},
            {{"type", "hosts"}, {"tag", "pinned"}, {"predefined", {{"web.test", "127.0.0.2"}}}}}},
          {"rules", {{{"domain_suffix", {"web.test"}}, {"server", "pinned"}}}},
          {"final", "up"}}},
        {"route",
         {{"rules", {resolveRule, {{"ip_cidr", {"127.0.0.1/32"}}, {"outbound", "direct"}}}},
          {"final", "block"}}}};
  };
  const std::string url = "http://web.test:" + portText(http.port()) + "/hello.txt";
  struct Case {
    const char* name;
    json rule;
    bool reaches;
  } cases[] = {
      {"named server",
       {{"inbound", {"mixed-in"}},
        {"action", "resolve"},
        {"server", "up"},
        {"strategy", "ipv4_only"}},
       true},
      {"the DNS rules choose",
       {{"inbound", {"mixed-in"}}, {"action", "resolve"}, {"strategy", "ipv4_only"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto box = Box::create(configFrom(configWith(c.rule)));
    box->start();
    auto got = curl("--socks5-hostname 127.0.0.1:" + portText(mixedPort) + " " + url);
    EXPECT_EQ(got.out, c.reaches ? kHello : "");
    box->close();
  }
}

}  // namespace
}  // namespace engine
