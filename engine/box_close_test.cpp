// What an instance leaves behind when it closes: work in flight and connections kept open. The
// desktop app starts and closes instances many times in one process, so whatever a close leaves
// grows with each connect; the leak checker of the sanitized test program reports it when the
// program ends.
#include "engine/box.h"
#include "engine/testing/box_config.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "base/testing/peers.h"
#include "engine/wire/dns_message.h"
#include "engine/testing/dropping_udp_peer.h"
#include "engine/testing/manual_clock.h"
#include "engine/transport/testing/h2_test_server.h"
#include "engine/transport/testing/quic_echo_server.h"
#include "engine/transport/testing/test_peers.h"

namespace engine {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The lines an instance logged, for a test to read after its close.
class LoggedLines {
 public:
  log::Logger::PlatformWriter writer() {
    return [this](log::Level, const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> containing(const std::string& text) {
    std::lock_guard lock(mu_);
    std::vector<std::string> found;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) found.push_back(l);
    return found;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A profile's shape: its DNS server is reached through the proxy group, whose server is known by
// a name that is looked up through that same DNS server. The group's first URL test then waits
// on a look-up whose connection waits on a look-up of its own, which waits on that connection.
// Nothing on loopback answers: the server's port takes connections (or datagrams) and says
// nothing.
TEST(BoxClose, EndsLookupsThatWaitOnTheirOwnServersConnection) {
  asio::io_context peers;
  asio::ip::tcp::acceptor silentTcp(peers, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket silentUdp(peers, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t refusedPort = base::testing::freePort();
  struct Case {
    const char* type;
    uint16_t port;
  };
  const Case cases[] = {
      {"https", silentTcp.local_endpoint().port()}, {"tls", silentTcp.local_endpoint().port()},
      {"tcp", silentTcp.local_endpoint().port()},   {"quic", silentUdp.local_endpoint().port()},
      {"h3", silentUdp.local_endpoint().port()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    json config = {{"log", {{"level", "warn"}}},
                   {"dns",
                    {{"servers",
                      {{{"type", c.type},
                        {"tag", "remote"},
                        {"server", "127.0.0.1"},
                        {"server_port", c.port},
                        {"detour", "select"}}}},
                     {"final", "remote"}}},
                   {"outbounds",
                    {{{"type", "selector"},
                      {"tag", "select"},
                      {"outbounds", {"auto", "proxy"}},
                      {"default", "auto"}},
                     {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"proxy"}}},
                     {{"type", "shadowsocks"},
                      {"tag", "proxy"},
                      {"server", "proxy.test"},
                      {"server_port", refusedPort},
                      {"method", "aes-128-gcm"},
                      {"password", "kiwi"}}}},
                   {"route", {{"final", "select"}}}};
    testing::ManualClock clock;
    LoggedLines logged;
    BoxOptions options;
    options.clock = &clock;
    options.platformWriter = logged.writer();
    auto box = Box::create(testing::configFrom(config), std::move(options));
    box->start();
    // The group's URL test holds a time limit on the clock once it started; the chain of
    // look-ups it begins runs on the instance's thread, which two URL tests of our own (direct
    // to a closed port) pass through after it.
    ASSERT_TRUE(base::testing::waitFor([&] { return clock.pending() > 0; }));
    const std::string refused = "http://127.0.0.1:" + std::to_string(refusedPort) + "/";
    for (int round = 0; round < 2; ++round)
      EXPECT_THROW(box->urlTest("direct", refused), std::runtime_error);
    box->close();
    EXPECT_TRUE(box->closed());
    EXPECT_EQ(logged.containing("close: work still running"), std::vector<std::string>{});
  }
}

// A DNS server that takes the connection and never answers the client's handshake: QUIC's
// (a UDP socket that reads and drops), or HTTP/2's after TLS (the server picks "h2" and leaves
// the preface and SETTINGS unanswered). A look-up through it waits for that handshake when the
// instance closes, and the close ends it at once: nothing is left for the forced stop.
TEST(BoxClose, EndsLookupsWaitingForTheServersHandshake) {
  base::testing::TempDir dir("box-close-handshake");
  auto cert = testkit::makeCertificate(dir, "dns.test");
  for (const char* type : {"quic", "h3", "https"}) {
    SCOPED_TRACE(type);
    testing::DroppingUdpPeer quic;
    asio::io_context tlsIo;
    testkit::H2TestServer tls(tlsIo, testkit::H2TestServer::Mode::kMute, false, cert.certPath,
                              cert.keyPath, "h2");
    std::thread tlsThread([&] { tlsIo.run(); });
    const bool overQuic = std::string(type) != "https";
    json config = {
        {"log", {{"level", "warn"}}},
        {"dns",
         {{"servers",
           {{{"type", type},
             {"tag", "remote"},
             {"server", "127.0.0.1"},
             {"server_port", overQuic ? quic.port() : tls.port()},
             {"tls", {{"server_name", "dns.test"}, {"certificate_path", cert.certPath}}}}}}}}};
    LoggedLines logged;
    testing::ManualClock clock;  // the URL test's own time limit never passes
    BoxOptions options;
    options.clock = &clock;
    options.platformWriter = logged.writer();
    auto box = Box::create(testing::configFrom(config), std::move(options));
    box->start();
    // The test URL's host is looked up through the server.
    auto test = std::async(std::launch::async, [&] {
      EXPECT_THROW(box->urlTest("direct", "http://site.test:1/"), std::runtime_error);
    });
    ASSERT_TRUE(base::testing::waitFor(
        [&] { return overQuic ? quic.datagrams() > 0 : tls.seen().unanswered > 0; }));
    box->close();
    test.get();
    EXPECT_EQ(logged.containing("close: work still running"), std::vector<std::string>{});
    tlsIo.stop();
    tlsThread.join();
  }
}

// A DNS-over-QUIC answer (length first) giving 127.0.0.1 for the name asked.
std::string loopbackAnswer(const std::string& request) {
  auto query = dns::parseMessage(std::string_view(request).substr(2));
  if (!query || query->questions.empty()) return {};
  dns::Message answer = dns::makeReply(*query);
  answer.answers.push_back(dns::Record::fromAddress(query->questions.front().name,
                                                    asio::ip::make_address("127.0.0.1"), 60));
  std::string wire = dns::serializeMessage(answer);
  wire.insert(0, {char(wire.size() >> 8), char(wire.size() & 0xff)});
  return wire;
}

// A DNS-over-QUIC server keeps its QUIC connection open between queries. Closing the instance
// lets go of it while the instance's I/O context, which its timers and socket belong to, still
// exists; the instance itself goes afterwards.
TEST(BoxClose, LetsGoOfTheDnsServersQuicConnection) {
  base::testing::TempDir dir("box-close-doq");
  auto cert = testkit::makeCertificate(dir, "doq.test");
  asio::io_context serverIo;
  testkit::QuicEchoServer doq(serverIo, cert.certPath, cert.keyPath, "doq", loopbackAnswer);
  auto work = asio::make_work_guard(serverIo);
  std::thread serving([&] { serverIo.run(); });
  base::testing::EchoServer site("HTTP/1.1 204 No Content\r\n\r\n");
  json config = {
      {"log", {{"level", "error"}}},
      {"dns",
       {{"servers",
         {{{"type", "quic"},
           {"tag", "doq"},
           {"server", "127.0.0.1"},
           {"server_port", doq.port()},
           {"tls", {{"server_name", "doq.test"}, {"certificate_path", cert.certPath}}}}}}}}};
  auto box = Box::create(testing::configFrom(config), {});
  box->start();
  // The test URL's host is looked up through the server.
  EXPECT_GT(box->urlTest("direct", "http://site.test:" + std::to_string(site.port()) + "/"), 0);
  box->close();
  box.reset();
  work.reset();
  serverIo.stop();
  serving.join();
}

}  // namespace
}  // namespace engine
