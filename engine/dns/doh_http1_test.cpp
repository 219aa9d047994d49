// The HTTP/1.1 exchange of DNS over HTTPS against canned server answers.
#include "engine/adapter/coro_warnings.h"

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

TEST(DohHttp1, ReadsEveryBodyFormAndRefusesBadAnswers) {
  std::string big(kMaxDohAnswer + 1, 'x');
  struct Case { std::string reply; std::optional<std::string> body; const char* error; } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", ""},
      {"HTTP/1.1 200 OK\r\ncontent-length:  3 \r\n\r\nabcdef", "abc", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
       "abcde", ""},
      {"HTTP/1.0 200 OK\r\n\r\nto the end", "to the end", ""},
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
    CannedStream st(io.get_executor(), c.reply);
    DohRequest rq{"doh.test", "/dns-query", {{"X-Ok", "1"}, {"Bad\r\nName", "v"}}, "QUERY"};
    auto f = asio::co_spawn(io, dohExchangeHttp1(st, rq), asio::use_future);
    io.restart();
    io.run();
    if (c.body) {
      EXPECT_EQ(f.get(), *c.body) << c.reply.substr(0, 40);
    } else {
      try {
        f.get();
        ADD_FAILURE() << "no error for " << c.reply.substr(0, 40);
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
    // The request: a POST with the wire query, the safe extra header only.
    EXPECT_TRUE(st.written.starts_with("POST /dns-query HTTP/1.1\r\nHost: doh.test\r\n"));
    EXPECT_NE(st.written.find("\r\nX-Ok: 1\r\n"), std::string::npos);
    EXPECT_EQ(st.written.find("Bad"), std::string::npos);
    EXPECT_TRUE(st.written.ends_with("\r\n\r\nQUERY"));
  }
}

}  // namespace
}  // namespace engine::dns
