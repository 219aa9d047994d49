#include "engine/transport/ws/websocket_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/base64.h"
#include "engine/crypto/hash.h"
#include "engine/transport/httpupgrade/http_upgrade_stream.h"
#include "engine/transport/tcp/tcp_stream.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

struct SeenRequest {
  std::string target, host, protocolHeader;
};

// A WebSocket echo server on Beast; early data found in the Sec-WebSocket-Protocol header or
// after "/ed/" in the path is echoed first, as a server configured for it would forward it.
asio::awaitable<void> wsEchoServer(tcp::acceptor& acceptor, SeenRequest& seen) {
  tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  co_await http::async_read(sock, buffer, req, asio::use_awaitable);
  seen.target = std::string(req.target());
  seen.host = std::string(req[http::field::host]);
  seen.protocolHeader = std::string(req["Sec-WebSocket-Protocol"]);
  std::string early;
  auto decode = [](std::string b64) {
    for (auto& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (b64.size() % 4) b64 += '=';
    auto b = base::base64Decode(b64);
    return std::string(b.begin(), b.end());
  };
  if (!seen.protocolHeader.empty()) early = decode(seen.protocolHeader);
  auto ed = seen.target.find("/ed/");
  if (ed != std::string::npos) early = decode(seen.target.substr(ed + 4));
  beast::websocket::stream<tcp::socket> ws(std::move(sock));
  ws.binary(true);
  co_await ws.async_accept(req, asio::use_awaitable);
  if (!early.empty()) co_await ws.async_write(asio::buffer(early), asio::use_awaitable);
  for (;;) {
    beast::flat_buffer msg;
    boost::system::error_code ec;
    co_await ws.async_read(msg, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await ws.async_write(msg.data(), asio::use_awaitable);
  }
}

class WebSocketTest : public ::testing::Test {
 protected:
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  SeenRequest seen;

  std::string echo(TransportSettings settings, const std::string& payload) {
    asio::co_spawn(io, wsEchoServer(acceptor, seen), asio::detached);
    uint16_t port = acceptor.local_endpoint().port();
    return engine::testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
      auto dest = adapter::Socksaddr::fromHostPort("127.0.0.1", port);
      auto tcp = std::make_unique<TcpStream>(co_await connectTcp(dest, std::chrono::seconds(5)));
      auto ws = co_await WebSocketStream::connect(std::move(tcp), settings, "server.example");
      co_return co_await engine::testkit::echoThrough(*ws, payload);
    }());
  }
};

TEST_F(WebSocketTest, FramesBothWaysWithPathAndHostHeader) {
  TransportSettings s;
  s.type = "ws";
  s.path = "/tunnel";
  s.headers["Host"] = "cdn.example";
  std::string payload = engine::testkit::randomText(150000, 9);  // 64-bit frame lengths too
  EXPECT_TRUE(echo(s, payload) == payload);
  EXPECT_EQ(seen.target, "/tunnel");
  EXPECT_EQ(seen.host, "cdn.example");
}

TEST_F(WebSocketTest, EarlyDataInHeader) {
  TransportSettings s;
  s.type = "ws";
  s.maxEarlyData = 8;
  s.earlyDataHeaderName = "Sec-WebSocket-Protocol";
  // The first write (the "hello, early" below) goes partly into the handshake header.
  EXPECT_EQ(echo(s, "hello, early world"), "hello, early world");
  EXPECT_EQ(seen.protocolHeader,
            base::base64Encode(crypto::asBytes("hello, e"), base::Base64Form::kUrlSafeNoPadding));
  EXPECT_EQ(seen.host, "server.example");
}

TEST_F(WebSocketTest, EarlyDataInPath) {
  TransportSettings s;
  s.type = "ws";
  s.path = "/ed/";
  s.maxEarlyData = 2048;
  EXPECT_EQ(echo(s, "all of it fits"), "all of it fits");
  EXPECT_EQ(seen.target, "/ed/" + base::base64Encode(crypto::asBytes("all of it fits"),
                                                     base::Base64Form::kUrlSafeNoPadding));
}

TEST_F(WebSocketTest, HeaderInjectionIsRefused) {
  TransportSettings s;
  s.type = "ws";
  s.headers["X-Test"] = "a\r\nEvil: 1";
  EXPECT_THROW(echo(s, "x"), std::invalid_argument);
}

// HTTP upgrade: a raw server answering 101, sending bytes right after its head, then echoing.
TEST(HttpUpgrade, UpgradesAndKeepsBytesThatFollowTheResponseHead) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string request;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        asio::streambuf buf;
        std::size_t n = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::use_awaitable);
        request.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
        buf.consume(n);
        std::string head =
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
            "Upgrade: websocket\r\n\r\nGREETING";
        co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
        char data[4096];
        boost::system::error_code ec;
        for (;;) {
          std::size_t got = co_await s.async_read_some(
              asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          co_await asio::async_write(s, asio::buffer(data, got), asio::use_awaitable);
        }
      },
      asio::detached);
  uint16_t port = acceptor.local_endpoint().port();
  std::string got = engine::testkit::runTask(io, [&]() -> asio::awaitable<std::string> {
    auto dest = adapter::Socksaddr::fromHostPort("127.0.0.1", port);
    auto tcp = std::make_unique<TcpStream>(co_await connectTcp(dest, std::chrono::seconds(5)));
    TransportSettings s;
    s.type = "httpupgrade";
    s.host = "up.example";
    s.path = "up";
    auto stream = co_await httpUpgrade(std::move(tcp), s, "server.example");
    co_return co_await engine::testkit::echoThrough(*stream, std::string(8, 'x') + "payload");
  }());
  EXPECT_EQ(got.substr(0, 8), "GREETING");
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /up HTTP/1.1");
  EXPECT_NE(request.find("Host: up.example\r\n"), std::string::npos);
}

TEST(HttpUpgrade, RefusalNamesTheServersAnswer) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        asio::streambuf buf;
        co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::use_awaitable);
        std::string head = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
      },
      asio::detached);
  uint16_t port = acceptor.local_endpoint().port();
  try {
    engine::testkit::runTask(io, [&]() -> asio::awaitable<void> {
      auto dest = adapter::Socksaddr::fromHostPort("127.0.0.1", port);
      auto tcp = std::make_unique<TcpStream>(co_await connectTcp(dest, std::chrono::seconds(5)));
      TransportSettings s;
      co_await httpUpgrade(std::move(tcp), s, "server.example");
    }());
    FAIL() << "403 accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "httpupgrade: the server answered \"HTTP/1.1 403 Forbidden\"");
  }
}

}  // namespace
}  // namespace engine::transport
