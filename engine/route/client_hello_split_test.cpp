// Cutting the client's first ClientHello: the pieces rebuild it (segments) or carry its message in
// records of their own (records), none holds the whole server name, and anything else is left as
// it is; pieces written to a stream whose acknowledgements cannot be watched are paced by the
// fallback delay on the clock.
#include "engine/route/client_hello_split.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "base/testing/peers.h"
#include "engine/testing/manual_clock.h"

namespace engine::route {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The first flight of an OpenSSL client asking for `serverName` (none when empty).
std::string openSslClientHello(const std::string& serverName) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  if (!serverName.empty()) SSL_set_tlsext_host_name(ssl, serverName.c_str());
  SSL_connect(ssl);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

const std::string kSplitName = "blocked-name.example.test";

TEST(ClientHelloSplit, PiecesRebuildTheHelloAndCutTheName) {
  const std::string hello = openSslClientHello(kSplitName);
  ASSERT_GT(hello.size(), 5u);
  const std::string message = hello.substr(5);
  for (const std::string& tail : {std::string(), std::string("\x17\x03\x03\x00\x01z", 6)}) {
    SCOPED_TRACE(tail.size());
    const auto segments = helloPieces(hello + tail, false);
    ASSERT_GT(segments.size(), 1u);
    std::string joined;
    for (const auto& p : segments) {
      EXPECT_EQ(p.find(kSplitName), std::string::npos);
      joined += p;
    }
    EXPECT_EQ(joined, hello + tail);

    const auto records = helloPieces(hello + tail, true);
    ASSERT_GT(records.size(), 1u);
    std::string payload;
    for (std::size_t i = 0; i < records.size(); ++i) {
      std::string r = records[i];
      if (i + 1 == records.size()) {
        ASSERT_TRUE(r.ends_with(tail));
        r.resize(r.size() - tail.size());
      }
      ASSERT_GE(r.size(), 5u);
      EXPECT_EQ(r.substr(0, 3), hello.substr(0, 3));  // type and version of the original
      EXPECT_EQ((std::size_t(uint8_t(r[3])) << 8 | uint8_t(r[4])), r.size() - 5);
      EXPECT_EQ(r.find(kSplitName), std::string::npos);
      payload += r.substr(5);
    }
    EXPECT_EQ(payload, message);
  }
}

TEST(ClientHelloSplit, AnythingButAWholeHelloWithANameIsLeftAlone) {
  const std::string hello = openSslClientHello(kSplitName);
  struct Case {
    const char* name;
    std::string head;
    std::size_t missing;
  } cases[] = {
      {"plain request", "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n", 0},
      {"hello cut short", hello.substr(0, hello.size() - 7), 7},
      {"hello without a name", openSslClientHello(""), 0},
      {"record header only", hello.substr(0, 5), hello.size() - 5},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helloBytesMissing(c.head), c.missing) << c.name;
    EXPECT_TRUE(helloPieces(c.head, false).empty()) << c.name;
    EXPECT_TRUE(helloPieces(c.head, true).empty()) << c.name;
  }
  EXPECT_EQ(helloBytesMissing(hello), 0u);
}

// A stream that keeps every write apart.
class SplitWriteLog final : public adapter::Stream {
 public:
  explicit SplitWriteLog(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor executor() override { return ex_; }
  adapter::Task<std::size_t> readSome(asio::mutable_buffer) override { co_return 0; }
  adapter::Task<void> writeAll(asio::const_buffer b) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(static_cast<const char*>(b.data()), b.size());
    co_return;
  }
  adapter::Task<void> shutdownWrite() override { co_return; }
  void close() noexcept override {}
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  asio::any_io_executor ex_;
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

TEST(ClientHelloSplit, SegmentsThatCannotBeWatchedArePacedByTheFallbackDelay) {
  const std::string hello = openSslClientHello(kSplitName);
  const auto expected = helloPieces(hello, false);
  ASSERT_GT(expected.size(), 1u);
  testing::ManualClock clock;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  SplitWriteLog log(io.get_executor());
  HelloSplit split;
  split.segments = true;
  split.fallbackDelay = 250ms;
  std::atomic<bool> done{false};
  asio::co_spawn(io, writeClientHello(log, hello, split, clock),
                 [&](std::exception_ptr) { done = true; });
  for (std::size_t i = 1; i < expected.size(); ++i) {
    ASSERT_TRUE(base::testing::waitFor([&] { return clock.pending() == 1; })) << i;
    ASSERT_EQ(log.writes().size(), i);
    clock.advance(249ms);  // not yet: the next piece waits for the whole delay
    EXPECT_EQ(log.writes().size(), i);
    clock.advance(1ms);
    ASSERT_TRUE(base::testing::waitFor([&] { return log.writes().size() == i + 1; })) << i;
  }
  ASSERT_TRUE(base::testing::waitFor([&] { return done.load(); }));
  EXPECT_EQ(log.writes(), expected);
  EXPECT_EQ(clock.pending(), 0u);

  // Records alone, and a head with nothing to cut, go in one write without a pause.
  const std::pair<bool, std::string> heads[] = {{true, hello}, {false, "GET /"}};
  for (const auto& [records, head] : heads) {
    SplitWriteLog once(io.get_executor());
    HelloSplit s;
    s.records = records;
    s.segments = !records;
    done = false;
    asio::co_spawn(io, writeClientHello(once, head, s, clock),
                   [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(base::testing::waitFor([&] { return done.load(); }));
    ASSERT_EQ(once.writes().size(), 1u);
    std::string expectedWrite;
    for (const auto& p : helloPieces(head, true)) expectedWrite += p;
    EXPECT_EQ(once.writes()[0], records ? expectedWrite : head);
  }
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace engine::route
