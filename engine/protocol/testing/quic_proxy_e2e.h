// What the end-to-end tests of the QUIC proxy outbounds (hysteria2, tuic) share: the test's
// server of the protocol with the loopback echoes behind it on a thread of their own, an
// instance built from a configuration text with a mixed inbound whose log lines are kept, and a
// SOCKS5 UDP association through that inbound, and the checks of a transfer on a bad path and of
// a connection across port hops. Header-only; used only by *_test.cpp files.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/peers.h"
#include "engine/box.h"
#include "engine/crypto/hash.h"
#include "engine/option/codec.h"
#include "engine/protocol/testing/logged_instance.h"
#include "engine/protocol/testing/mini_instance.h"
#include "engine/testing/manual_clock.h"
#include "engine/transport/testing/test_peers.h"

namespace engine::testkit {

// `Server` (constructed from the io_context, certificate, key and its Options) with a
// certificate for `certName`, and a TCP and a UDP echo, on a thread of their own.
template <class Server>
class QuicProxyPeers {
 public:
  QuicProxyPeers(const std::string& certName, typename Server::Options options)
      : cert(makeCertificate(dir, certName)),
        server(io, cert.certPath, cert.keyPath, std::move(options)),
        tcpEcho(startTcpEcho(io)),
        udpEcho(startUdpEcho(io)),
        thread_([this] {
          auto guard = boost::asio::make_work_guard(io);
          io.run();
        }) {}
  ~QuicProxyPeers() {
    io.stop();
    thread_.join();
  }
  boost::asio::io_context io;
  base::testing::TempDir dir;
  TestCertificate cert;
  Server server;
  const uint16_t tcpEcho, udpEcho;

 private:
  std::thread thread_;
};

// A SOCKS5 UDP association with the proxy at 127.0.0.1:proxyPort; datagrams to and from
// 127.0.0.1:target. Closing it (its destructor) ends the association.
class Socks5UdpAssociation {
 public:
  Socks5UdpAssociation(uint16_t proxyPort, uint16_t target)
      : control_(io_),
        socket_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0)),
        target_(target) {
    control_.connect({boost::asio::ip::make_address("127.0.0.1"), proxyPort});
    uint8_t hello[] = {5, 1, 0}, choice[2];
    boost::asio::write(control_, boost::asio::buffer(hello));
    boost::asio::read(control_, boost::asio::buffer(choice));
    uint8_t associate[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    boost::asio::write(control_, boost::asio::buffer(associate));
    uint8_t reply[10];
    boost::asio::read(control_, boost::asio::buffer(reply));
    if (reply[1] != 0 || reply[3] != 1) throw std::runtime_error("UDP ASSOCIATE refused");
    relay_ = {boost::asio::ip::make_address("127.0.0.1"), uint16_t(reply[8] << 8 | reply[9])};
  }
  void send(const std::string& payload) {
    std::string datagram{0, 0, 0, 1, 127, 0, 0, 1, char(target_ >> 8), char(target_ & 0xff)};
    socket_.send_to(boost::asio::buffer(datagram + payload), relay_);
  }
  // The next datagram back; throws when none comes within `bound` (a stalled relay, or a lost
  // datagram), so a failing case ends. The bound is a poll of its own: a receive timeout on the
  // socket would only make the blocking receive wait again.
  std::string receive(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, int(bound.count())) <= 0) {
      throw std::runtime_error("no SOCKS5 UDP answer within " + std::to_string(bound.count()) +
                               " ms");
    }
    std::string answer(65536, '\0');
    boost::asio::ip::udp::endpoint from;
    answer.resize(socket_.receive_from(boost::asio::buffer(answer), from));
    if (answer.size() < 10) throw std::runtime_error("short SOCKS5 UDP answer");
    return answer.substr(10);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket control_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint relay_;
  uint16_t target_;
};

// What a QUIC proxy carries through `instance`'s mixed inbound on a bad path (`path` describes
// it): 1 MiB of random bytes to the TCP echo come back whole (QUIC sends again what was lost and
// puts it in order), and of ten random datagrams to the UDP echo each that comes back is one of
// those sent, at least `leastBack` of them (carried as datagrams, some are lost where the path
// loses packets).
inline void expectCarriedThroughBadPath(LoggedInstance& instance, uint16_t tcpEcho,
                                        uint16_t udpEcho, const std::string& path, int leastBack) {
  auto sha = [](const std::string& s) { return crypto::toHex(crypto::sha256(crypto::asBytes(s))); };
  const std::string payload = randomText(1 << 20, 91);
  std::string echoed;
  try {
    boost::asio::io_context client;
    echoed = runTask(client, [&]() -> boost::asio::awaitable<std::string> {
      auto stream = co_await socks5Connect(instance.mixedPort, tcpEcho);
      co_return co_await echoThrough(*stream, payload);
    }());
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "; the instance logged " << instance.allLines();
  }
  EXPECT_EQ(sha(echoed), sha(payload)) << path;

  Socks5UdpAssociation udp(instance.mixedPort, udpEcho);
  constexpr int kDatagrams = 10;
  std::set<std::string> sent;
  for (int i = 0; i < kDatagrams; ++i) {
    const std::string datagram = randomText(300, unsigned(400 + i));
    sent.insert(sha(datagram));
    udp.send(datagram);
  }
  int back = 0;
  try {
    for (; back < kDatagrams; ++back) {
      EXPECT_EQ(sent.count(sha(udp.receive(std::chrono::seconds(3)))), 1u)
          << "a datagram came back changed";
    }
  } catch (const std::exception&) {
    // No more within the receive bound: the rest were lost.
  }
  EXPECT_GE(back, leastBack) << path;
}

// The server port texts of a hopping outbound for `ports` (each a range of its own or a single
// port, both forms in turn).
inline std::vector<std::string> hopPortTexts(const std::vector<uint16_t>& ports) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const std::string p = std::to_string(ports[i]);
    texts.push_back(i % 2 ? p + ":" + p : p);
  }
  return texts;
}

// `out`, whose connections run on `io` (which outlives it), hops over `ports`, the ones
// `peers.server` listens on besides its own, every 30 s of `clock`: one TCP stream and one UDP flow
// go on across four hops, random payloads compared by SHA-256 both ways, over one QUIC connection
// that sent nothing to the server's own port and to more than one of the others.
template <class Peers>
void expectCarriedAcrossHops(boost::asio::io_context& io, adapter::Outbound& out, Peers& peers,
                             const std::vector<uint16_t>& ports,
                             engine::testing::ManualClock& clock) {
  auto sha = [](const std::string& s) { return crypto::toHex(crypto::sha256(crypto::asBytes(s))); };
  constexpr int kHops = 4;
  std::string sent, echoed;
  std::vector<std::string> datagrams, replies;
  runTask(io, [&]() -> boost::asio::awaitable<void> {
    adapter::Metadata md;
    auto stream = co_await out.dialTcp(loopback(peers.tcpEcho), md);
    auto udp = co_await out.listenPacket(loopback(peers.udpEcho), md);
    std::string buf(65536, '\0');
    for (int hop = 0; hop <= kHops; ++hop) {
      const std::string part = randomText(120000, 300 + unsigned(hop));
      sent += part;
      echoed += co_await echoThrough(*stream, part);
      datagrams.push_back(randomText(900, 400 + unsigned(hop)));
      co_await udp->writeTo(boost::asio::buffer(datagrams.back()), loopback(peers.udpEcho));
      adapter::Socksaddr from;
      std::size_t n = co_await udp->readFrom(boost::asio::buffer(buf), from);
      replies.push_back(buf.substr(0, n));
      clock.advance(std::chrono::seconds(30));
    }
    stream->close();
    udp->close();
  }());
  EXPECT_EQ(sha(echoed), sha(sent)) << echoed.size() << " of " << sent.size();
  ASSERT_EQ(replies.size(), datagrams.size());
  for (std::size_t i = 0; i < datagrams.size(); ++i)
    EXPECT_EQ(sha(replies[i]), sha(datagrams[i])) << "datagram " << i;
  EXPECT_EQ(peers.server.authAccepted(), 1u) << "the connection was made again";
  EXPECT_EQ(peers.server.packetsOn(peers.server.port()), 0u) << "sent to server_port";
  int used = 0;
  for (uint16_t p : ports) used += peers.server.packetsOn(p) > 0 ? 1 : 0;
  EXPECT_GE(used, 2) << "the port did not change";
}

}  // namespace engine::testkit
