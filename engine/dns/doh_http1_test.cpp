// The HTTP/1.1 exchange of DNS over HTTPS against canned server answers: the body, the errors,
// and whether the answer leaves the connection open for the next query.
#include "engine/exec/coro_warnings.h"

#include "engine/dns/doh_http1.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>

namespace engine::dns {
namespace {

namespace asio = boost::asio;

// Answers with `reply`, a few bytes per read, and keeps what the client wrote.
class CannedStream final : public adapter::Stream {
 public:
  CannedStream(asio::any_io_executor ex, std::string reply) : ex_(ex), reply_(std::move(reply)) {}
  asio::any_io_executor executor() override { return ex_; }
  adapter::Task<std::size_t> readSome(asio::mutable_buffer buf) override {
    // At most 7 bytes a read, so status lines, fields and chunk sizes arrive split and the reader
    // has to join them. Once the reply is used up, n is 0, which the reader takes as the server
    // closing the connection.
    std::size_t n = std::min({buf.size(), reply_.size() - pos_, std::size_t(7)});
    std::memcpy(buf.data(), reply_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  adapter::Task<void> writeAll(asio::const_buffer buf) override {
    written.append(static_cast<const char*>(buf.data()), buf.size());
    co_return;
  }
  adapter::Task<void> shutdownWrite() override { co_return; }
  void close() noexcept override {}
  std::string written;

 private:
  asio::any_io_executor ex_;
  std::string reply_;
  std::size_t pos_ = 0;
};

// Runs each canned reply through a fresh stream and reader, so no case sees bytes left by another.
TEST(DohHttp1, ReadsEveryBodyFormAndRefusesBadAnswers) {
  // One byte over the limit, 65536, sent without a Content-Length, so only counting the bytes as
  // they arrive can catch it.
  std::string big(kMaxDohAnswer + 1, 'x');
  // A case with a body must succeed; one without must throw an error containing `error`. `keeps`
  // is true only where the reply marks its own end and its version or Connection field allows
  // reuse: HTTP/1.0 needs an explicit keep-alive, HTTP/1.1 only the absence of "close". A body
  // that runs to the end of the stream uses the connection up.
  struct Case {
    std::string reply;
    std::optional<std::string> body;
    const char* error;
    bool keeps = false;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", "", true},
      {"HTTP/1.1 200 OK\r\ncontent-length:  3 \r\n\r\nabcdef", "abc", "", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
       "abcde", "", true},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", "",
       true},
      {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive, close\r\nContent-Length: 2\r\n\r\nok", "ok", ""},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", "ok", "", true},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", ""},
      {"HTTP/1.0 200 OK\r\n\r\nto the end", "to the end", ""},
      {"HTTP/1.1 200 OK\r\n\r\nto the end", "to the end", ""},
      {"", std::nullopt, "connection closed early"},
      {"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", std::nullopt, "HTTP status 503"},
      {"SSH-2.0-x\r\n\r\n", std::nullopt, "not an HTTP response"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", std::nullopt, "over the limit"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", std::nullopt, "bad Content-Length"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", std::nullopt, "bad chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffff\r\n", std::nullopt,
       "over the limit"},
      {"HTTP/1.1 200 OK\r\n\r\n" + big, std::nullopt, "over the limit"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", std::nullopt, "closed early"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    // Cut to 40 characters, as one of the replies is over 64 KiB long.
    SCOPED_TRACE(c.reply.substr(0, 40));
    CannedStream st(io.get_executor(), c.reply);
    adapter::StreamReader reader(st);
    // The second header has a line break in its name and must be dropped without failing the
    // request.
    DohRequest rq{"doh.test", "/dns-query", {{"X-Ok", "1"}, {"Bad\r\nName", "v"}}, "QUERY"};
    bool answered = false;
    // The coroutine holds references to the stream, reader, request and flag, so all of them are
    // declared before it and live until the run is over.
    auto f = asio::co_spawn(io, dohExchangeHttp1(st, reader, rq, answered), asio::use_future);
    // run() leaves the context stopped when it is out of work, and without restart() the next
    // case's run() would return at once. The canned stream never waits, so the future is ready
    // after run() and get() does not block.
    io.restart();
    io.run();
    // Even a malformed reply counts as answered, since its first byte came; only the empty one
    // does not.
    EXPECT_EQ(answered, !c.reply.empty());
    if (c.body) {
      auto got = f.get();
      EXPECT_EQ(got.body, *c.body);
      EXPECT_EQ(got.keepsConnection, c.keeps);
    } else {
      try {
        f.get();
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
    // The request: a POST with the wire query, the safe extra header only, the connection kept.
    EXPECT_TRUE(st.written.starts_with("POST /dns-query HTTP/1.1\r\nHost: doh.test\r\n"));
    EXPECT_NE(st.written.find("\r\nX-Ok: 1\r\n"), std::string::npos);
    EXPECT_EQ(st.written.find("Bad"), std::string::npos);
    // HTTP/1.1 keeps a connection open by default, so the request needs no field to ask for it.
    EXPECT_EQ(st.written.find("Connection"), std::string::npos);
    EXPECT_TRUE(st.written.ends_with("\r\n\r\nQUERY"));
  }
}

// Bytes after one answer stay in the connection's reader for the next one.
TEST(DohHttp1, TwoAnswersOnOneConnection) {
  asio::io_context io;
  CannedStream st(io.get_executor(),
                  "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\noneHTTP/1.1 200 OK\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n");
  // One reader serves both exchanges. The first answer is 41 bytes long, so with full 7-byte reads
  // the sixth ends at byte 42 and already holds the first byte of the second answer; a new reader
  // would lose it.
  adapter::StreamReader reader(st);
  DohRequest rq{"doh.test", "/dns-query", {}, "Q"};
  for (const char* want : {"one", "two"}) {
    bool answered = false;
    auto f = asio::co_spawn(io, dohExchangeHttp1(st, reader, rq, answered), asio::use_future);
    io.restart();
    io.run();
    auto got = f.get();
    EXPECT_EQ(got.body, want);
    EXPECT_TRUE(got.keepsConnection);
  }
}

}  // namespace
}  // namespace engine::dns
