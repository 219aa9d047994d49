// The "http" transport without TLS against an in-test HTTP/1.1 server on loopback: the request
// head it writes, the response head it takes off the connection, the raw bytes after the heads,
// and the errors of a server that answers otherwise.
#include "engine/transport/http/http_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>

#include "engine/testing/random_payload.h"
#include "engine/transport/stack/layer_stack.h"
#include "engine/transport/tcp/tcp_stream.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Accepts one connection, reads the request head into `request`, writes `reply` and then echoes
// what follows, or, without `echo`, ends its sending side and reads to the end (so that no unread
// bytes turn its close into a reset).
void serveOnce(tcp::acceptor& acceptor, std::string& request, std::string reply, bool echo) {
  asio::co_spawn(
      acceptor.get_executor(),
      [&acceptor, &request, reply = std::move(reply), echo]() -> asio::awaitable<void> {
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        asio::streambuf buf;
        boost::system::error_code ec;
        std::size_t n = co_await asio::async_read_until(
            s, buf, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        request.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
        buf.consume(n);
        // Bytes that came with the request head are echoed in the write of the response head.
        std::string out = reply;
        if (echo) {
          out.append(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        }
        co_await asio::async_write(s, asio::buffer(out),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (!echo) s.shutdown(tcp::socket::shutdown_send, ec);
        char data[16384];
        while (!ec) {
          std::size_t got = co_await s.async_read_some(
              asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
          if (!ec && echo) {
            co_await asio::async_write(s, asio::buffer(data, got),
                                       asio::redirect_error(asio::use_awaitable, ec));
          }
        }
      },
      asio::detached);
}

asio::awaitable<adapter::StreamPtr> dial(const LayerStack& layers, uint16_t port) {
  auto dest = adapter::Socksaddr::fromHostPort("127.0.0.1", port);
  auto tcp = std::make_unique<TcpStream>(co_await connectTcp(dest, std::chrono::seconds(5)));
  co_return co_await layers.wrap(std::move(tcp), dest);
}

TransportSettings httpSettings(std::vector<std::string> hosts = {}, std::string path = "",
                               std::string method = "",
                               std::map<std::string, std::string> headers = {}) {
  TransportSettings t;
  t.type = "http";
  t.hosts = std::move(hosts);
  t.path = std::move(path);
  t.method = std::move(method);
  t.headers = std::move(headers);
  return t;
}

std::vector<std::string> headLines(const std::string& head) {
  std::vector<std::string> lines;
  for (std::size_t at = 0;;) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    lines.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

TEST(PlainHttpTransport, SendsOneRequestHeadThenCarriesRawBytesBothWays) {
  struct Case {
    const char* name;
    TransportSettings settings;
    std::vector<std::vector<std::string>> heads;  // the request heads that may be written
  } cases[] = {
      {"defaults", httpSettings(), {{"GET / HTTP/1.1", "Host: 127.0.0.1"}}},
      {"configured",
       httpSettings({"a.vexlane.test", "b.vexlane.test"}, "obfs/x", "POST",
                    {{"Host", "ignored.vexlane.test"}, {"User-Agent", "Mozilla/5.0"}}),
       {{"POST /obfs/x HTTP/1.1", "Host: a.vexlane.test", "User-Agent: Mozilla/5.0"},
        {"POST /obfs/x HTTP/1.1", "Host: b.vexlane.test", "User-Agent: Mozilla/5.0"}}},
      {"host header",
       httpSettings({}, "/p", "", {{"Connection", "keep-alive"}, {"host", "h.vexlane.test"}}),
       {{"GET /p HTTP/1.1", "Host: h.vexlane.test", "Connection: keep-alive"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::string request;
    serveOnce(acceptor, request, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", true);
    LayerStack layers(TlsSettings{}, c.settings);
    const std::string payload = engine::testing::randomBytes(300 * 1024 + 5);
    std::string echoed = engine::testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
      auto stream = co_await dial(layers, acceptor.local_endpoint().port());
      std::string got = co_await engine::testkit::echoThrough(*stream, payload);
      stream->close();
      co_return got;
    }());
    EXPECT_EQ(engine::testing::sha256(echoed), engine::testing::sha256(payload))
        << echoed.size() << " bytes back";
    EXPECT_NE(std::find(c.heads.begin(), c.heads.end(), headLines(request)), c.heads.end())
        << request;
  }
}

TEST(PlainHttpTransport, ServersThatAnswerOtherwiseGiveClearErrors) {
  struct Case {
    std::string reply;  // empty: the server ends the connection without answering
    const char* message;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "http transport: the server answered \"HTTP/1.1 404 Not Found\""},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "http transport: not an HTTP response"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(17 * 1024, 'x') + "\r\n\r\n",
       "http transport: response head too long"},
      {"", "http transport: connection closed early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::string request;
    serveOnce(acceptor, request, c.reply, false);
    LayerStack layers(TlsSettings{}, httpSettings());
    std::string error = engine::testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
      auto stream = co_await dial(layers, acceptor.local_endpoint().port());
      std::string message;
      try {
        co_await stream->writeAll(asio::buffer(std::string("first bytes")));
        char b[64];
        co_await stream->readSome(asio::buffer(b));
      } catch (const std::exception& e) {
        message = e.what();
      }
      stream->close();
      co_return message;
    }());
    EXPECT_EQ(error, c.message);
  }
}

}  // namespace
}  // namespace engine::transport
