/*
 * Checks the text form of Socksaddr and its two wire forms. Addresses are encoded into both kinds
 * of buffer, parsed back, and cut at each length to see that a short input is refused. Malformed
 * input goes through the buffer parser and through the coroutine reader, which is fed by a stream
 * that returns at most three bytes per read. Both must agree on what is accepted, and the reader
 * must also leave the stream at the right byte.
 */
#include "engine/exec/coro_warnings.h"
#include "engine/wire/socksaddr.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>

#include "engine/wire/socksaddr_wire.h"

namespace engine::adapter {
namespace {

TEST(Socksaddr, ParsesHostsAndPrintsThem) {
  struct Case {
    std::string host;
    uint16_t port;
    bool domain;
    std::string text;
  };
  const Case cases[] = {
      {"example.com", 443, true, "example.com:443"},
      {"127.0.0.1", 80, false, "127.0.0.1:80"},
      {"::1", 1080, false, "[::1]:1080"},
      {"[2001:db8::1]", 53, false, "[2001:db8::1]:53"},
  };
  for (const auto& c : cases) {
    Socksaddr s = Socksaddr::fromHostPort(c.host, c.port);
    EXPECT_EQ(s.isDomain(), c.domain) << c.host;
    EXPECT_EQ(s.toString(), c.text) << c.host;
  }
}

// Starts from the mapped form that a dual-stack socket would report; the result must be a real
// IPv4 address, not just print like one.
TEST(Socksaddr, UnmapsV4MappedEndpoints) {
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("::ffff:10.1.2.3"), 7);
  Socksaddr s = Socksaddr::fromEndpoint(ep);
  EXPECT_TRUE(s.addr.is_v4());
  EXPECT_EQ(s.toString(), "10.1.2.3:7");
}

TEST(SocksaddrWire, WritesAndReadsEveryAddressType) {
  const Socksaddr cases[] = {
      Socksaddr::fromHostPort("10.1.2.3", 443), Socksaddr::fromHostPort("2001:db8::7", 53),
      Socksaddr::fromHostPort("example.test", 8080),
      Socksaddr{},  // unspecified: goes out as 0.0.0.0, never as an empty domain
  };
  for (const auto& a : cases) {
    std::string wire;
    appendSocksaddr(wire, a);
    std::vector<uint8_t> bytes;
    appendSocksaddr(bytes, a);
    EXPECT_EQ(wire, std::string(bytes.begin(), bytes.end()));
    // The first byte is the type: 3 only when there is no address to send, otherwise 4 or 1 by
    // address family.
    EXPECT_EQ(uint8_t(wire[0]), a.isDomain() ? 3 : a.addr.is_v6() ? 4 : 1) << a.toString();
    std::size_t used = 0;
    // The extra bytes must be neither read as part of the address nor counted in `used`.
    auto back = parseSocksaddr(wire + "tail", used);
    ASSERT_TRUE(back) << a.toString();
    EXPECT_EQ(used, wire.size());
    EXPECT_EQ(back->toString(), a.isDomain() || a.hasAddr() ? a.toString() : "0.0.0.0:0");
    // Every proper prefix is tried, from no bytes to one short of the full form.
    for (std::size_t n = 0; n < wire.size(); ++n)
      EXPECT_FALSE(parseSocksaddr(wire.substr(0, n), used)) << a.toString() << " cut at " << n;
  }
  std::vector<uint8_t> portFirst;
  appendPortAddr(portFirst, Socksaddr::fromHostPort("example.test", 0x1234));
  // Port 0x1234 in big-endian order, type 2 for a domain, then the length 0x0c = 12 of
  // "example.test".
  EXPECT_EQ(std::string(portFirst.begin(), portFirst.end()),
            std::string("\x12\x34\x02\x0c") + "example.test");
  std::vector<uint8_t> out;
  // The name has 256 + 5 = 261 bytes, more than one length byte can state.
  EXPECT_THROW(appendSocksaddr(out, Socksaddr::fromHostPort(std::string(256, 'a') + ".test", 1)),
               std::invalid_argument);
}

// Yields `data` a few bytes per read.
class WireBytesStream final : public Stream {
 public:
  WireBytesStream(boost::asio::any_io_executor ex, std::string data)
      : ex_(ex), data_(std::move(data)) {}
  boost::asio::any_io_executor executor() override { return ex_; }
  Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override {
    // At most three bytes per read, so even a short form arrives over several reads. Once `pos_`
    // reaches the end the result is 0, which stands for the end of the stream.
    std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t(3)});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<void> writeAll(boost::asio::const_buffer) override { co_return; }
  Task<void> shutdownWrite() override { co_return; }
  void close() noexcept override {}

 private:
  boost::asio::any_io_executor ex_;
  std::string data_;
  std::size_t pos_ = 0;
};

TEST(SocksaddrWire, RefusesMalformedDomainsAndReadsPastTheirPort) {
  struct Case {
    // The rows give explicit lengths because the bytes include NULs, which would end a plain
    // literal early. An IP literal sent as a domain comes back as an address.
    std::string wire;
    std::string want;  // the address, or the error
  } cases[] = {
      {std::string("\x03\x04host\x00\x50", 8), "host:80"},
      {std::string("\x03\x07"
                   "1.2.3.4"
                   "\x00\x50",
                   11),
       "1.2.3.4:80"},
      {std::string("\x03\x05ho\0st\x00\x50", 9), "domain holds a NUL byte"},
      {std::string("\x03\x00\x00\x50", 4), "empty domain"},
      {std::string("\x05\x00\x00\x50", 4), "unknown address type 5"},
  };
  for (const auto& c : cases) {
    std::size_t used = 0;
    auto parsed = parseSocksaddr(c.wire, used);
    // A colon in `want` marks an accepted row: "host:80" has one, and none of the error texts do.
    EXPECT_EQ(parsed.has_value(), c.want.find(':') != std::string::npos) << c.want;
    boost::asio::io_context io;
    WireBytesStream stream(io.get_executor(), c.wire + "next");
    StreamReader reader(stream);
    auto f = boost::asio::co_spawn(
        io,
        [&]() -> Task<std::string> {
          std::string got;
          try {
            got = (co_await readSocksaddr(reader)).toString();
          } catch (const std::runtime_error& e) {
            got = e.what();
          }
          // A refused domain is read through its port, so what follows stays in order.
          if (c.wire[0] == 3) got += "|" + std::string(1, char(co_await reader.readByte()));
          co_return got;
        },
        boost::asio::use_future);
    io.run();
    // The suffix is the "n" of "next", the first byte after the address. For the unknown type
    // there is no length to skip by, so nothing further is read.
    EXPECT_EQ(f.get(), c.want + (c.wire[0] == 3 ? "|n" : ""));
  }
}

}  // namespace
}  // namespace engine::adapter
