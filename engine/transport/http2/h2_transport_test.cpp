// The HTTP/2 session and the "http" and "grpc" transports against an in-test HTTP/2 server on
// loopback, over TLS (ALPN h2) and, for gRPC and the session, in clear text (prior knowledge).
// Without TLS the "http" transport is HTTP/1.1 (http_transport_test.cpp).
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "engine/exec/async.h"
#include "engine/transport/http2/h2_session.h"
#include "engine/transport/stack/layer_stack.h"
#include "engine/transport/tcp/tcp_stream.h"
#include "engine/transport/testing/h2_test_server.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::transport {
namespace {

namespace asio = boost::asio;
using Mode = engine::testkit::H2TestServer::Mode;

constexpr const char* kH2Name = "h2.vexlane.test";

class H2TransportTest : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  engine::testkit::TestCertificate cert = engine::testkit::makeCertificate(dir, kH2Name);
  asio::io_context io;

  std::unique_ptr<engine::testkit::H2TestServer> server(Mode mode, bool grpc, bool tls,
                                                        std::string alpn = "h2") {
    return tls ? std::make_unique<engine::testkit::H2TestServer>(io, mode, grpc, cert.certPath,
                                                                 cert.keyPath, alpn)
               : std::make_unique<engine::testkit::H2TestServer>(io, mode, grpc);
  }

  static TransportSettings transport(bool grpc) {
    TransportSettings t;
    if (grpc) {
      t.type = "grpc";
      t.serviceName = "tunnel.Service";
    } else {
      t.type = "http";
      t.path = "/h2path";
      t.hosts = {"a.vexlane.test", "b.vexlane.test"};
      t.headers = {{"X-Extra", "yes"}};
    }
    return t;
  }

  TlsSettings tls(bool on) const {
    TlsSettings s;
    s.enabled = on;
    s.serverName = kH2Name;
    s.certificate = cert.certPem;
    return s;
  }

  asio::awaitable<adapter::StreamPtr> dial(const LayerStack& layers, uint16_t port) {
    auto dest = adapter::Socksaddr::fromHostPort("127.0.0.1", port);
    auto tcp = std::make_unique<TcpStream>(co_await connectTcp(dest, std::chrono::seconds(5)));
    co_return co_await layers.wrap(std::move(tcp), dest);
  }

  // Lets the server finish with connections the client closed.
  void settle(engine::testkit::H2TestServer& s) {
    for (int i = 0; i < 200 && s.seen().connectionsEnded < s.seen().connectionsOpened; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
  }
};

struct EchoCase {
  bool grpc;
  bool tls;
};

class H2Echo : public H2TransportTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(H2Echo, CarriesBytesBothWaysAndSendsTheConfiguredRequest) {
  auto srv = server(Mode::kEcho, GetParam().grpc, GetParam().tls);
  LayerStack layers(tls(GetParam().tls), transport(GetParam().grpc));
  // Larger than the stream window, so flow control and window updates take part.
  std::string payload = engine::testkit::randomText(1536 * 1024 + 17, 3);
  std::string echoed = engine::testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
    auto stream = co_await dial(layers, srv->port());
    std::string got = co_await engine::testkit::echoThrough(*stream, payload);
    // After the end of the request the server ends the response; reads then give 0.
    co_await stream->shutdownWrite();
    char b[16];
    std::size_t n = co_await stream->readSome(asio::buffer(b));
    EXPECT_EQ(n, 0u);
    stream->close();
    co_return got;
  }());
  EXPECT_TRUE(echoed == payload) << echoed.size() << " bytes back";
  auto& h = srv->seen().headers;
  EXPECT_EQ(h[":scheme"], GetParam().tls ? "https" : "http");
  if (GetParam().grpc) {
    EXPECT_EQ(h[":method"], "POST");
    EXPECT_EQ(h[":path"], "/tunnel.Service/Tun");
    EXPECT_EQ(h[":authority"], GetParam().tls ? kH2Name : "127.0.0.1");
    EXPECT_EQ(h["content-type"], "application/grpc");
    EXPECT_EQ(h["te"], "trailers");
  } else {
    EXPECT_EQ(h[":method"], "PUT");
    EXPECT_EQ(h[":path"], "/h2path");
    EXPECT_TRUE(h[":authority"] == "a.vexlane.test" || h[":authority"] == "b.vexlane.test")
        << h[":authority"];
    EXPECT_EQ(h["x-extra"], "yes");
  }
  settle(*srv);
  EXPECT_EQ(srv->seen().connectionsEnded, srv->seen().connectionsOpened);
}

INSTANTIATE_TEST_SUITE_P(Transports, H2Echo,
                         ::testing::Values(EchoCase{false, true}, EchoCase{true, true},
                                           EchoCase{true, false}),
                         [](const auto& info) {
                           return std::string(info.param.grpc ? "grpc" : "http") +
                                  (info.param.tls ? "_tls" : "_h2c");
                         });

// A misbehaving server gives a clear error on the client's side, and the client's close ends
// the connection.
TEST_F(H2TransportTest, BadServersGiveClearErrors) {
  struct Case {
    Mode mode;
    bool grpc;
    bool tls;
    const char* alpn;
    const char* message;
  } cases[] = {
      {Mode::kReset, false, true, "h2", "http2: the server reset the stream (INTERNAL_ERROR)"},
      {Mode::kReset, true, true, "h2", "http2: the server reset the stream (INTERNAL_ERROR)"},
      {Mode::kHugeMessage, true, false, "h2", "exceeds the limit of 4194304"},
      {Mode::kGoAway, false, true, "h2", "http2: the server went away (INTERNAL_ERROR)"},
      {Mode::kGoAway, true, false, "h2", "http2: the server went away (INTERNAL_ERROR)"},
      {Mode::kStatus404, false, true, "h2", "http transport: the server answered status 404"},
      {Mode::kStatus404, true, false, "h2", "grpc: the server answered status 404"},
      {Mode::kGrpcRefused, true, true, "h2", "status 12: unimplemented"},
      {Mode::kEcho, false, true, "http/1.1", "chose \"http/1.1\" by ALPN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto srv = server(c.mode, c.grpc, c.tls, c.alpn);
    TlsSettings t = tls(c.tls);
    if (std::string(c.alpn) != "h2") t.alpn = {"h2", c.alpn};
    LayerStack layers(t, transport(c.grpc));
    std::string error = engine::testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
      std::string message;
      adapter::StreamPtr stream;
      try {
        stream = co_await dial(layers, srv->port());
        co_await stream->writeAll(asio::buffer(std::string("first bytes")));
        char b[64];
        for (;;) {
          if (co_await stream->readSome(asio::buffer(b)) == 0) break;
        }
      } catch (const std::exception& e) {
        message = e.what();
      }
      if (stream) stream->close();
      co_return message;
    }());
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    settle(*srv);
    EXPECT_EQ(srv->seen().connectionsEnded, srv->seen().connectionsOpened);
  }
}

// gRPC messages as a server may frame them: fields around the data, empty and split pieces,
// and the malformed forms.
TEST_F(H2TransportTest, GrpcMessagesParseIncrementally) {
  auto frame = [](std::string msg, char flag = 0) {
    std::string f(5, '\0');
    f[0] = flag;
    for (int i = 0; i < 4; ++i) f[1 + i] = char(uint8_t(msg.size() >> (24 - 8 * i)));
    return f + msg;
  };
  std::string big(200, 'x');  // its length needs a two-byte varint
  struct Case {
    std::string reply;
    std::string data;  // expected bytes, when no error
    const char* error;
  } cases[] = {
      {frame("\x10\x96\x01"
             "\x0a\x03"
             "abc"
             "\x1d\x01\x02\x03\x04"
             "\x22\x02zz") +
           frame(std::string("\x0a\x00", 2)) +
           frame("\x0a\x03"
                 "def"),
       "abcdef", nullptr},
      {frame("\x0a\xc8\x01" + big), big, nullptr},
      {frame("\x0a\x02hi", 1), "", "compressed messages are not supported"},
      {frame("\x0a\x09short"), "", "field longer than its message"},
      {frame("\x0b\x01"), "", "unknown wire type"},
      {frame("\x0a\x05hello").substr(0, 9), "", "the server ended the stream inside a message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error ? c.error : c.data.substr(0, 10));
    engine::testkit::H2TestServer srv(io, Mode::kReply, true);
    srv.setReply(c.reply);
    LayerStack layers(tls(false), transport(true));
    std::string got, error;
    engine::testkit::runTask(io, [&]() -> asio::awaitable<void> {
      auto stream = co_await dial(layers, srv.port());
      try {
        char b[7];  // small reads: data is handed out across several of them
        for (;;) {
          std::size_t n = co_await stream->readSome(asio::buffer(b));
          if (n == 0) break;
          got.append(b, n);
        }
      } catch (const std::exception& e) {
        error = e.what();
      }
      stream->close();
    }());
    if (c.error) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(got, c.data);
    }
  }
}

TEST(H2TransportSettings, RefuseHeaderTextThatWouldChangeTheRequest) {
  struct Case {
    const char* type;
    std::function<void(TransportSettings&)> set;
    const char* message;
  } cases[] = {
      {"http",
       [](TransportSettings& t) {
         t.headers = {{"X-A", "1\r\nInjected: yes"}};
       },
       "contains a line break"},
      {"http",
       [](TransportSettings& t) {
         t.headers = {{"Bad Name", "1"}};
       },
       "is not a valid field name"},
      {"http", [](TransportSettings& t) { t.path = "/p\nq"; }, "contains a line break"},
      {"http", [](TransportSettings& t) { t.hosts = {"h\r\n"}; }, "contains a line break"},
      {"http", [](TransportSettings& t) { t.method = "GET X"; }, "is not a valid field name"},
      {"grpc", [](TransportSettings& t) { t.serviceName = "svc\r\n"; }, "contains a line break"},
  };
  for (const auto& c : cases) {
    TransportSettings t;
    t.type = c.type;
    c.set(t);
    try {
      LayerStack layers(TlsSettings{}, t);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Sleeps that end when the test says so, standing in for the keep-alive's timer.
struct ManualSleep {
  asio::any_io_executor ex;
  std::vector<std::shared_ptr<adapter::Signal>> pending;
  std::function<adapter::Task<void>(std::chrono::milliseconds)> fn() {
    return [this](std::chrono::milliseconds) -> adapter::Task<void> {
      auto s = std::make_shared<adapter::Signal>(ex);
      pending.push_back(s);
      co_await s->wait();
    };
  }
  // Waits until the session sleeps, then ends that sleep.
  adapter::Task<void> elapse() {
    for (int i = 0; i < 1000 && pending.empty(); ++i) co_await asio::post(ex, asio::use_awaitable);
    if (pending.empty()) throw std::runtime_error("the session does not sleep");
    auto s = pending.front();
    pending.erase(pending.begin());
    s->set();
    co_await asio::post(ex, asio::use_awaitable);
  }
};

TEST_F(H2TransportTest, KeepAlivePingsAnIdleServerAndFailsWhenUnanswered) {
  for (Mode mode : {Mode::kEcho, Mode::kSilent}) {
    auto srv = server(mode, false, false);
    ManualSleep sleep;
    sleep.ex = io.get_executor();
    std::string error = engine::testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
      auto dest = adapter::Socksaddr::fromHostPort("127.0.0.1", srv->port());
      auto tcp = std::make_unique<TcpStream>(co_await connectTcp(dest, std::chrono::seconds(5)));
      H2KeepAlive ka{std::chrono::seconds(30), std::chrono::seconds(15), sleep.fn()};
      auto session = co_await H2Session::start(std::move(tcp), ka);
      H2Request req;
      req.authority = kH2Name;
      auto stream = session->open(req, true);
      std::string got = co_await engine::testkit::echoThrough(*stream, "before idle");
      EXPECT_EQ(got, "before idle");
      co_await sleep.elapse();  // frames came in this period: no PING yet
      co_await sleep.elapse();  // an idle period: PING sent
      // The server handles frames in order, so its PING answer (if any) comes before the echo.
      got = co_await engine::testkit::echoThrough(*stream, "while pinging");
      EXPECT_EQ(got, "while pinging");
      co_await sleep.elapse();  // the answer time is over
      std::string message;
      try {
        co_await stream->writeAll(asio::buffer(std::string("after idle")));
        char b[32];
        std::size_t n = co_await stream->readSome(asio::buffer(b));
        EXPECT_EQ(std::string(b, n), "after idle");
      } catch (const std::exception& e) {
        message = e.what();
      }
      stream->close();
      co_return message;
    }());
    if (mode == Mode::kEcho) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(error, "http2: the server did not answer a PING within 15000 ms");
    }
    settle(*srv);
  }
}

}  // namespace
}  // namespace engine::transport
