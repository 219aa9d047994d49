// The Linux process finder against sockets of this test's own process: TCP and UDP, IPv4 and
// IPv6 loopback, connected or only bound; a port no socket holds is not found.
#include "engine/route/socket_process_finder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <filesystem>

namespace engine::route {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

bool hasIpv6Loopback() {
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v6(), ec);
  if (!ec) s.bind({asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

TEST(SocketProcessFinder, FindsTheProgramAndUserOfThisProcesssSockets) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  SocketProcessFinder finder;
  asio::io_context io;
  std::vector<asio::ip::address> loopbacks{asio::ip::address_v4::loopback()};
  if (hasIpv6Loopback()) loopbacks.push_back(asio::ip::address_v6::loopback());
  for (const auto& lo : loopbacks) {
    SCOPED_TRACE(lo.to_string());
    tcp::acceptor listener(io, {lo, 0});
    tcp::socket client(io);
    client.connect(listener.local_endpoint());
    tcp::socket accepted = listener.accept();
    udp::socket connectedUdp(io, {lo, 0});
    connectedUdp.connect(udp::endpoint(lo, listener.local_endpoint().port()));
    udp::socket boundUdp(io, {lo, 0});
    struct Case {
      const char* name;
      adapter::Network network;
      adapter::Socksaddr source;
    } cases[] = {
        {"tcp client", adapter::Network::kTcp,
         adapter::Socksaddr::fromEndpoint(client.local_endpoint())},
        {"connected udp", adapter::Network::kUdp,
         adapter::Socksaddr::fromEndpoint(connectedUdp.local_endpoint())},
        {"bound udp", adapter::Network::kUdp,
         adapter::Socksaddr::fromEndpoint(boundUdp.local_endpoint())},
    };
    for (const auto& c : cases) {
      auto found = finder.find(c.network, c.source);
      ASSERT_TRUE(found) << c.name;
      EXPECT_EQ(found->path, self) << c.name;
      EXPECT_EQ(found->name, std::filesystem::path(self).filename().string()) << c.name;
      EXPECT_EQ(found->userId, ::getuid()) << c.name;
    }
    // The UDP socket's port for TCP, and a port of no socket, find nothing. Other test programs
    // share this network namespace and may hold a socket on the same port number at that moment,
    // so each negative case is tried on a few fresh ports and must hold on one of them.
    const auto findsNothingOnSomePort = [&](auto query) {
      for (int attempt = 0; attempt < 5; ++attempt) {
        if (!query()) return true;
      }
      return false;
    };
    EXPECT_TRUE(findsNothingOnSomePort([&] {
      udp::socket bound(io, {lo, 0});
      return finder.find(adapter::Network::kTcp, adapter::Socksaddr::fromEndpoint(tcp::endpoint(
                                                     lo, bound.local_endpoint().port())));
    }));
    EXPECT_TRUE(findsNothingOnSomePort([&] {
      udp::socket bound(io, {lo, 0});
      const uint16_t unused = bound.local_endpoint().port();
      bound.close();
      return finder.find(adapter::Network::kUdp,
                         adapter::Socksaddr::fromEndpoint(udp::endpoint(lo, unused)));
    }));
  }
}

TEST(SocketProcessFinder, AMappedIpv4SourceIsTheIpv4Socket) {
  SocketProcessFinder finder;
  asio::io_context io;
  tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  const auto mapped =
      asio::ip::make_address_v6(asio::ip::v4_mapped, client.local_endpoint().address().to_v4());
  auto found = finder.find(adapter::Network::kTcp, adapter::Socksaddr::fromEndpoint(tcp::endpoint(
                                                       mapped, client.local_endpoint().port())));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->userId, ::getuid());
}

// A port's closed connection lingers in TIME_WAIT, which no process holds; a new connection
// from the same port is still this program's.
TEST(SocketProcessFinder, AClosedConnectionOnTheSamePortIsNotTheOwner) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  SocketProcessFinder finder;
  asio::io_context io;
  const auto lo = asio::ip::address_v4::loopback();
  tcp::acceptor first(io, {lo, 0});
  tcp::acceptor second(io, {lo, 0});
  // Both ends of the port take address reuse, which lets a bind share a port with TIME_WAIT.
  // Another program may take the port in the moment it is free (tests run side by side): then
  // the case is set up again on a new port.
  auto closeThenReuse = [&](tcp::socket& later) -> uint16_t {
    tcp::socket earlier(io);
    earlier.open(tcp::v4());
    earlier.set_option(tcp::socket::reuse_address(true));
    earlier.connect(first.local_endpoint());
    tcp::socket earlierPeer = first.accept();
    const uint16_t port = earlier.local_endpoint().port();
    // The side that closes first keeps the TIME_WAIT entry.
    earlier.close();
    char byte;
    boost::system::error_code ec;
    earlierPeer.read_some(asio::buffer(&byte, 1), ec);
    earlierPeer.close();
    later.open(tcp::v4());
    later.set_option(tcp::socket::reuse_address(true));
    later.bind({lo, port}, ec);
    if (ec) {
      later.close();
      return 0;
    }
    later.connect(second.local_endpoint());
    return port;
  };
  tcp::socket later(io);
  uint16_t port = 0;
  for (int attempt = 0; attempt < 20 && port == 0; ++attempt) port = closeThenReuse(later);
  ASSERT_NE(port, 0) << "every port was taken again before it could be reused";
  auto found = finder.find(adapter::Network::kTcp,
                           adapter::Socksaddr::fromEndpoint(tcp::endpoint(lo, port)));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, self);
}

}  // namespace
}  // namespace engine::route
