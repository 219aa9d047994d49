// DNS over HTTP/3 from the "dns" section to the answer, against ngtcp2's HTTP/3 example server
// (a black-box peer on loopback) serving a prepared answer at the query path.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "base/testing/peers.h"
#include "engine/exec/coro_warnings.h"
#include "engine/dns/dns_router.h"
#include "engine/testing/box_config.h"
#include "engine/transport/plain/plain_dialer.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::dns {
namespace {

namespace asio = boost::asio;

bool udpBound(uint16_t port) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  boost::system::error_code ec;
  s.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
  return ec == asio::error::address_in_use;
}

TEST(DnsOverHttp3, AnswersThroughTheConfiguredServer) {
  if (!testkit::programExists("gtlsserver")) GTEST_SKIP() << "gtlsserver is not installed";
  base::testing::TempDir dir("doh3");
  auto cert = testkit::makeCertificate(dir, "localhost");
  // The answer a DNS over HTTP/3 query gets: ID 0, as the query goes.
  Message answer = makeReply(makeQuery("doh3.example", rr::kA));
  answer.id = 0;
  answer.answers.push_back(
      Record::fromAddress("doh3.example", asio::ip::make_address("192.0.2.8"), 60));
  dir.write("htdocs/resolve", serializeMessage(answer));
  const uint16_t port = base::testing::freePort();
  testkit::PeerProcess server({"gtlsserver", "-q", "-d", (dir.path() / "htdocs").string(),
                               "127.0.0.1", std::to_string(port), cert.keyPath, cert.certPath});
  ASSERT_TRUE(base::testing::waitFor([&] { return udpBound(port); }));

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  DnsRouterDeps d;
  d.executor = io.get_executor();
  d.makeDialer = [](const option::DialerOptions&) {
    return std::make_shared<transport::PlainDialer>();
  };
  auto lookup = [&](const nlohmann::json& entry) {
    DnsRouter router(engine::testing::dnsFrom({{"servers", {entry}}}), d);
    std::vector<std::string> out;
    auto addrs =
        asio::co_spawn(io, router.lookup("doh3.example", adapter::DomainStrategy::kIpv4Only),
                       asio::use_future)
            .get();
    for (auto& a : addrs) out.push_back(a.to_string());
    return out;
  };
  nlohmann::json entry = {
      {"type", "h3"},
      {"tag", "doh3"},
      {"server", "127.0.0.1"},
      {"server_port", port},
      {"path", "/resolve"},
      {"tls", {{"server_name", "localhost"}, {"certificate_path", cert.certPath}}}};
  std::vector<std::string> got, refused;
  std::string error;
  try {
    got = lookup(entry);
    entry["path"] = "/missing";
    refused = lookup(entry);
  } catch (const std::exception& e) {
    error = e.what();
  }
  work.reset();
  io.stop();
  thread.join();
  EXPECT_EQ(got, std::vector<std::string>{"192.0.2.8"});
  // A path the server does not have is an answer of status 404: an error naming the server.
  EXPECT_NE(error.find("doh3"), std::string::npos) << error;
  EXPECT_NE(error.find("HTTP status 404"), std::string::npos) << error;
}

}  // namespace
}  // namespace engine::dns
