// DNS over QUIC from the "dns" section to the answer: a "quic" server entry asks a QUIC server
// of the tests' own on loopback, which answers only queries framed as DNS over QUIC wants them
// (length first, message ID 0). The server's certificate follows the entry's "tls" rules.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "engine/exec/coro_warnings.h"
#include "engine/dns/dns_router.h"
#include "engine/testing/box_config.h"
#include "engine/transport/plain/plain_dialer.h"
#include "engine/transport/testing/quic_echo_server.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::dns {
namespace {

namespace asio = boost::asio;

// Answers "doq.example" with 192.0.2.7; a query without its length prefix or with an ID other
// than 0 gets FORMERR.
std::string answerDoq(const std::string& request) {
  Message bad;
  bad.response = true;
  bad.rcode = rcode::kFormErr;
  std::string reply = serializeMessage(bad);
  if (request.size() >= 2 &&
      (std::size_t(uint8_t(request[0])) << 8 | uint8_t(request[1])) == request.size() - 2) {
    auto q = parseMessage(std::string_view(request).substr(2));
    if (q && q->id == 0 && !q->questions.empty() && q->questions[0].name == "doq.example") {
      Message m = makeReply(*q);
      m.answers.push_back(
          Record::fromAddress("doq.example", asio::ip::make_address("192.0.2.7"), 60));
      reply = serializeMessage(m);
    }
  }
  reply.insert(0, {char(reply.size() >> 8), char(reply.size() & 0xff)});
  return reply;
}

// The server and the router each on an I/O thread of their own.
struct DoqSetup {
  DoqSetup()
      : dir("doq"),
        cert(testkit::makeCertificate(dir, "doq.test")),
        server(serverIo, cert.certPath, cert.keyPath, "doq", answerDoq),
        serverWork(asio::make_work_guard(serverIo)),
        work(asio::make_work_guard(io)),
        serverThread([this] { serverIo.run(); }),
        thread([this] { io.run(); }) {}
  ~DoqSetup() {
    work.reset();
    io.stop();
    thread.join();
    serverWork.reset();
    serverIo.stop();
    serverThread.join();
  }
  std::unique_ptr<DnsRouter> router(nlohmann::json tls) {
    DnsRouterDeps d;
    d.executor = io.get_executor();
    d.makeDialer = [](const option::DialerOptions&) {
      return std::make_shared<transport::PlainDialer>();
    };
    d.timeout = std::chrono::seconds(5);
    nlohmann::json entry = {{"type", "quic"},
                            {"tag", "doq"},
                            {"server", "127.0.0.1"},
                            {"server_port", server.port()},
                            {"tls", tls}};
    return std::make_unique<DnsRouter>(engine::testing::dnsFrom({{"servers", {entry}}}), d);
  }
  std::vector<std::string> lookup(DnsRouter& r, const std::string& name) {
    auto addrs =
        asio::co_spawn(io, r.lookup(name, adapter::DomainStrategy::kIpv4Only), asio::use_future)
            .get();
    std::vector<std::string> out;
    for (auto& a : addrs) out.push_back(a.to_string());
    return out;
  }

  base::testing::TempDir dir;
  testkit::TestCertificate cert;
  asio::io_context serverIo, io;
  testkit::QuicEchoServer server;
  asio::executor_work_guard<asio::io_context::executor_type> serverWork, work;
  std::thread serverThread, thread;
};

TEST(DnsOverQuic, AnswersThroughTheConfiguredServerAndChecksItsCertificate) {
  DoqSetup s;
  auto trusted = s.router({{"server_name", "doq.test"}, {"certificate_path", s.cert.certPath}});
  EXPECT_EQ(s.lookup(*trusted, "doq.example"), std::vector<std::string>{"192.0.2.7"});
  // The connection stays for the next query.
  EXPECT_EQ(s.lookup(*trusted, "doq.example"), std::vector<std::string>{"192.0.2.7"});

  auto unknown = s.router({{"server_name", "doq.test"}});
  try {
    s.lookup(*unknown, "doq.example");
    ADD_FAILURE() << "an unknown certificate was accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("doq"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("self-signed"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace engine::dns
