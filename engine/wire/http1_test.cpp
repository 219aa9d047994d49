// The URL parser and the HTTP/1.1 client: a table of URLs, and requests against a loopback
// server that answers each connection with a canned reply.
#include "engine/exec/coro_warnings.h"

#include "engine/wire/http1.h"
#include "engine/wire/url.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "engine/transport/tcp/tcp_stream.h"

namespace engine::adapter {
namespace {

namespace asio = boost::asio;

// Each accepted row lists the parts expected from the URL. The scheme matches in either case, a
// fragment is dropped, and a query without a path gets "/" before it, so "?x=1" becomes "/?x=1".
// Brackets are taken off an IPv6 host but come back in hostHeader(). The default port is left out
// of that header even when the URL spells it out, as with "h.test:80".
TEST(HttpUrl, ParsesHostsPortsAndTargetsAndRefusesBadOnes) {
  struct Case {
    std::string text;
    bool ok;
    // The defaults let a refused row give only its text and `false`; the fields from here on are
    // compared for accepted rows only.
    bool tls = false;
    std::string host = {};
    uint16_t port = 0;
    std::string target = {};
    std::string hostHeader = {};
  } cases[] = {
      {"http://example.com", true, false, "example.com", 80, "/", "example.com"},
      {"https://Example.com:8443/a/b?q=1#frag", true, true, "Example.com", 8443, "/a/b?q=1",
       "Example.com:8443"},
      {"HTTP://h.test?x=1", true, false, "h.test", 80, "/?x=1", "h.test"},
      {"http://h.test:80/", true, false, "h.test", 80, "/", "h.test"},
      {"http://[2001:db8::1]:8080/x", true, false, "2001:db8::1", 8080, "/x", "[2001:db8::1]:8080"},
      {"https://[::1]/generate_204", true, true, "::1", 443, "/generate_204", "[::1]"},
      {"http://10.0.0.1:65535/", true, false, "10.0.0.1", 65535, "/", "10.0.0.1:65535"},
      {"ftp://h.test/", false},
      {"h.test/path", false},
      {"http://", false},
      {"http:///path", false},
      {"http://:80/", false},
      {"http://h.test:0/", false},
      {"http://h.test:65536/", false},
      {"http://h.test:8a/", false},
      {"http://h.test:/", false},
      {"http://[::1/", false},
      {"http://[::1]8080/", false},
      {"http://[not-v6]/", false},
      {"http://::1/", false},
      {"http://h.test/a b", false},
      {"http://h.test/\r\nX-Injected: 1", false},
  };
  for (const auto& c : cases) {
    auto u = parseHttpUrl(c.text);
    // ASSERT rather than EXPECT, because the checks below dereference `u`. A mismatch ends the
    // test at this row.
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    if (!u) {
      EXPECT_NE(u.error().find("invalid URL"), std::string::npos) << u.error();
      continue;
    }
    EXPECT_EQ(u->tls, c.tls) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->target, c.target) << c.text;
    EXPECT_EQ(u->hostHeader(), c.hostHeader) << c.text;
  }
  // Credentials are kept apart from the host, so they never reach the name that gets dialled.
  auto withUser = parseHttpUrl("http://user:pw@h.test/");
  ASSERT_TRUE(withUser);
  EXPECT_EQ(withUser->userinfo, "user:pw");
  EXPECT_EQ(withUser->host, "h.test");
}

// 443 is the fallback for text without a port. Several colons without brackets mean a bare IPv6
// address, so "2001:db8::2" keeps the fallback and is not cut into a host and port 2. A colon with
// nothing behind it is refused instead of taking the fallback.
TEST(HttpUrl, SplitsHostAndPort) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, uint16_t>> want;
  } cases[] = {
      {"h.test", std::pair<std::string, uint16_t>{"h.test", 443}},
      {"h.test:8080", std::pair<std::string, uint16_t>{"h.test", 8080}},
      {"[::1]", std::pair<std::string, uint16_t>{"::1", 443}},
      {"[::1]:53", std::pair<std::string, uint16_t>{"::1", 53}},
      {"2001:db8::2", std::pair<std::string, uint16_t>{"2001:db8::2", 443}},
      {"", std::nullopt},
      {":80", std::nullopt},
      {"h.test:", std::nullopt},
      {"h.test:99999", std::nullopt},
      {"[::1]:", std::nullopt},
  };
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.text, 443);
    // Once this holds, `c.want` has a value whenever `hp` has one, which the dereferences below
    // rely on.
    ASSERT_EQ(hp.has_value(), c.want.has_value()) << c.text;
    if (hp) {
      EXPECT_EQ(hp->host, c.want->first) << c.text;
      EXPECT_EQ(hp->port, c.want->second) << c.text;
    }
  }
}

// Answers every connection with `reply` (a few bytes per write) after reading the request head
// and `requestBody` more bytes, then closes it; keeps the last request seen.
class CannedHttpServer {
 public:
  // Port 0 lets the system pick a free port, which port() then reports. The acceptor listens as
  // soon as it is built, so a client may connect before serve() first runs. The spawned coroutine
  // uses this object, so the server must stay alive until io.run() returns.
  CannedHttpServer(asio::io_context& io, std::string reply, std::size_t requestBody = 0)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        reply_(std::move(reply)),
        requestBody_(requestBody) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string request;

 private:
  // Accepts a single connection and then finishes, which leaves the io_context without work from
  // the server and lets io.run() return. Read `request` only after that.
  asio::awaitable<void> serve() {
    auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
    // A client that refuses a reply may close its socket while pieces are still going out. The
    // catch turns that write error into a normal path to the shutdown below.
    try {
      char buf[4096];
      std::size_t head = std::string::npos;
      // npos is tested first because adding to it would wrap around. In the upgrade test the blank
      // line starts at offset 50 and 4 body bytes are due, so reading goes on until 50 + 4 + 4 =
      // 58 bytes are in.
      while (head == std::string::npos || request.size() < head + 4 + requestBody_) {
        std::size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::use_awaitable);
        request.append(buf, n);
        // Searches from the start each time, since the four bytes of the blank line may be split
        // between two reads.
        head = request.find("\r\n\r\n");
      }
      // Small pieces can put a line, a chunk size or the end of the head across two reads on the
      // client side. The min() bounds the last piece: 12 bytes go out as 5, 5 and 2.
      for (std::size_t at = 0; at < reply_.size(); at += 5)
        co_await asio::async_write(
            sock, asio::buffer(reply_.data() + at, std::min<std::size_t>(5, reply_.size() - at)),
            asio::use_awaitable);
    } catch (const std::exception&) {
    }
    // The error code overload does not throw if the peer has already gone. The end of stream it
    // sends is what finishes a body without a length, and what the "connection closed early" rows
    // wait for.
    boost::system::error_code ec;
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }

  asio::ip::tcp::acceptor acceptor_;
  std::string reply_;
  std::size_t requestBody_;
};

// Runs `task` until it and the server are done.
template <typename T>
T runHttpTask(asio::io_context& io, Task<T> task) {
  // The future holds the result or the exception until get(), which rethrows it into the test.
  // get() has to follow run(): nothing else drives the io_context, so waiting first would block
  // forever. A task that never connects would also hang here, with serve() still waiting to
  // accept.
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

// `limits` is a reference held across suspensions, so the caller's object must outlive the task.
Task<http::Response> getFrom(uint16_t port, const http::Limits& limits) {
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  transport::TcpStream stream(std::move(sock));
  auto head = http::requestHead("GET", "/file?x=1", "h.test:" + std::to_string(port),
                                {{"Accept", "*/*"}, {"Connection", "close"}});
  co_return co_await http::exchange(stream, head, {}, limits);
}

TEST(Http1Client, ReadsEveryBodyFormWithinItsLimits) {
  // 256 bytes for the head and 64 for the body, small enough for the rows below to cross.
  const http::Limits limits{256, 64};
  // One byte over the body limit. The chunked row announces it as hexadecimal 41, which is 4 * 16
  // + 1 = 65. The row with Content-Length 65 sends no body at all, so it can only give the limit
  // error if the length is checked before reading.
  std::string big(65, 'b');
  struct Case {
    std::string reply;
    int status;
    std::string body;
    // Empty marks a row that must succeed. In the other rows `status` and `body` are never
    // compared, because the exchange throws first.
    std::string error = {};
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 200, "abc"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
       200, "abcde"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n"
       "1\r\nz\r\n0\r\n\r\n",
       200, "z"},
      {"HTTP/1.0 404 Not Found\r\n\r\nto the end", 404, "to the end"},
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", 0, "", "body over the limit"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'c'), 200,
       std::string(64, 'c')},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" + big + "\r\n0\r\n\r\n", 0, "",
       "body over the limit"},
      {"HTTP/1.1 200 OK\r\n\r\n" + big, 0, "", "body over the limit"},
      {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(300, 'h') + "\r\n\r\n", 0, "",
       "response head too long"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", 0, "", "connection closed early"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 0, "",
       "connection closed early"},
      {"HTTP/1.1 200 OK\r\nContent-Le", 0, "", "connection closed early"},
      {"", 0, "", "connection closed early"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n", 0, "", "bad Content-Length"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", 0, "", "bad chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", 0, "", "bad chunk"},
      {"SSH-2.0-OpenSSH\r\n\r\n", 0, "", "not an HTTP response"},
      {"HTTP/1.1 2000 OK\r\n\r\n", 0, "", "not an HTTP response"},
  };
  for (const auto& c : cases) {
    // A new context for each row, since run() leaves the old one stopped. It is declared before
    // the server so that the acceptor is destroyed while its context still exists.
    asio::io_context io;
    CannedHttpServer server(io, c.reply);
    try {
      auto r = runHttpTask(io, getFrom(server.port(), limits));
      // Catches a row that should have failed but returned a response. The opposite mistake shows
      // up in the handler, where the message is compared with an empty string.
      EXPECT_TRUE(c.error.empty()) << "no error for " << c.reply.substr(0, 60);
      EXPECT_EQ(r.status, c.status) << c.reply.substr(0, 60);
      EXPECT_EQ(r.body, c.body) << c.reply.substr(0, 60);
    } catch (const std::runtime_error& e) {
      // Boost's system_error is a runtime_error too, so an unexpected socket failure also lands
      // here and fails on its text.
      EXPECT_EQ(std::string(e.what()), c.error) << c.reply.substr(0, 60);
    }
    // Holds for the failing rows as well, because the server reads the full request before it
    // sends the first reply byte. Comparing the whole text pins the order too: Host first, then
    // the fields as given.
    EXPECT_EQ(server.request,
              "GET /file?x=1 HTTP/1.1\r\nHost: h.test:" + std::to_string(server.port()) +
                  "\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  }
}

TEST(Http1Client, SendsTheBodyAndKeepsWhatFollowsAnUpgrade) {
  asio::io_context io;
  // The last argument makes the server wait for the 4 bytes of "BODY" before it answers.
  CannedHttpServer server(io, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nframes", 4);
  // The coroutine reaches `server` through the closure, a temporary that lives until the end of
  // this full expression. That covers the io.run() inside runHttpTask.
  auto got = runHttpTask(io, [&]() -> Task<std::pair<http::Response, std::string>> {
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), server.port()},
                                asio::use_awaitable);
    transport::TcpStream stream(std::move(sock));
    auto head = http::requestHead("POST", "/up", "h.test", {{"Content-Length", "4"}});
    co_await http::writeRequest(stream, head, "BODY");
    // The same reader must serve the head and what follows it. In the server's five-byte pieces,
    // the one at offset 45 holds the last three bytes of the head and also "fr"; a second reader
    // on the stream would miss what this one had already buffered.
    StreamReader reader(stream);
    auto r = co_await http::readResponseHead(reader, 1024);
    // A read may return only part of "frames", so the loop goes on until its 6 bytes are there.
    std::string rest = co_await reader.readSome();
    while (rest.size() < 6) rest += co_await reader.readSome();
    co_return std::pair{r, rest};
  }());
  EXPECT_EQ(server.request, "POST /up HTTP/1.1\r\nHost: h.test\r\nContent-Length: 4\r\n\r\nBODY");
  EXPECT_EQ(got.first.status, 101);
  EXPECT_EQ(got.first.statusLine(), "HTTP/1.1 101 Switching Protocols");
  // The reply spells the name "Upgrade", so this also covers lookup without regard to case. The
  // next line dereferences the pointer.
  ASSERT_NE(got.first.head.field("upgrade"), nullptr);
  EXPECT_EQ(*got.first.head.field("upgrade"), "x");
  EXPECT_EQ(got.second, "frames");
}

// The target, the host and a field value are each tried with a line break, including a bare "\n".
// Names with a space or a colon fail because neither character is allowed in a token. The refusal
// comes from requestHead itself, before any connection exists.
TEST(Http1Client, RefusesRequestTextThatWouldAddHeaders) {
  EXPECT_THROW(http::requestHead("GET", "/a\r\nX: 1", "h.test"), std::invalid_argument);
  EXPECT_THROW(http::requestHead("GET", "/", "h.test\n"), std::invalid_argument);
  EXPECT_THROW(http::requestHead("GET", "/", "h.test", {{"X-Ok", "v\r\nX-Bad: 1"}}),
               std::invalid_argument);
  EXPECT_THROW(http::requestHead("GET", "/", "h.test", {{"Bad Name", "v"}}), std::invalid_argument);
  EXPECT_THROW(http::requestHead("GET", "/", "h.test", {{"Bad:Name", "v"}}), std::invalid_argument);
  // The same field name with a plain value passes, so the refusal above is due to the line break
  // in the value.
  EXPECT_EQ(http::requestHead("GET", "/", "h.test", {{"X-Ok", "v"}}).serialize(),
            "GET / HTTP/1.1\r\nHost: h.test\r\nX-Ok: v\r\n\r\n");
}

}  // namespace
}  // namespace engine::adapter
