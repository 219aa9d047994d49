// The datagram framings over a stream or a datagram connection refuse a datagram or an address
// their wire form cannot carry as a run-time failure of the write, which the callers of any
// connection catch as std::runtime_error, before anything is written.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <string>

#include "engine/protocol/packet_encoding.h"
#include "engine/protocol/trojan/trojan_outbound.h"
#include "engine/protocol/udp_over_tcp.h"
#include "engine/transport/plain/plain_dialer.h"
#include "engine/transport/tcp/tcp_stream.h"

namespace engine::protocol {
namespace {

namespace asio = boost::asio;

adapter::StreamPtr unconnectedStream(asio::io_context& io) {
  return std::make_unique<transport::TcpStream>(asio::ip::tcp::socket(io));
}

TEST(DatagramFraming, RefusesWhatItCannotCarryAsARuntimeError) {
  const auto ip = adapter::Socksaddr::fromHostPort("127.0.0.1", 53);
  struct Case {
    const char* what;
    std::function<adapter::PacketConnPtr(asio::io_context&)> make;
    std::size_t size;
    adapter::Socksaddr to;
    const char* message;
  };
  const Case cases[] = {
      {"packetaddr to a domain",
       [](asio::io_context& io) {
         return std::make_unique<PacketAddrConn>(
             std::make_unique<transport::UdpPacketConn>(asio::ip::udp::socket(io)));
       },
       10, adapter::Socksaddr::fromHostPort("dns.test", 53), "packetaddr carries IP destinations"},
      {"xudp over 64 KiB",
       [](asio::io_context& io) { return std::make_unique<XudpConn>(unconnectedStream(io)); },
       0x10000, ip, "xudp: datagram too large"},
      {"trojan over 64 KiB",
       [](asio::io_context& io) {
         return std::make_unique<trojan::TrojanPacketConn>(unconnectedStream(io));
       },
       0x10000, ip, "trojan: datagram too large"},
      {"udp over tcp over 64 KiB",
       [&ip](asio::io_context& io) {
         return std::make_unique<uot::PacketConn>(unconnectedStream(io), ip);
       },
       0x10000, ip, "udp over tcp: datagram too large"},
      {"udp over tcp version 1 to a domain of 256 bytes",
       [&ip](asio::io_context& io) {
         return std::make_unique<uot::PacketConn>(unconnectedStream(io), ip, 1);
       },
       10, adapter::Socksaddr::fromHostPort(std::string(256, 'a'), 53), "domain too long"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto conn = c.make(io);
    const std::string datagram(c.size, 'x');
    auto done = asio::co_spawn(io, conn->writeTo(asio::buffer(datagram), c.to), asio::use_future);
    io.run();
    try {
      done.get();
      ADD_FAILURE() << c.what << ": written";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.what << ": not a run-time failure: " << e.what();
    }
  }
}

}  // namespace
}  // namespace engine::protocol
