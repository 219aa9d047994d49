// The user-space TCP/IP stack shared by the TUN inbound and the WireGuard endpoint. IP packets
// go in through input() and out through the output handler; between them it keeps TCP
// connections and UDP flows and shows them to the engine as Streams and PacketConns.
//
// Two roles, one per stack:
// - accepting (TUN): every TCP connection opened towards any address and every UDP flow becomes
//   an inbound connection handed to onTcp/onUdp, the stack answering as the destination;
// - dialling (WireGuard): dialTcp() and openUdp() open connections from the stack's own
//   addresses to destinations behind the tunnel.
//
// TCP: window scaling, retransmission with back-off, fast retransmit, a congestion window
// counting acknowledged bytes; out-of-order segments within the window are kept until the gap
// fills. Selective acknowledgements when the peer offers them: held data ahead is reported, and
// the holes the peer reports go again, several per round trip, while the window's room above the
// bytes still in the network allows; a hole whose second sending was lost goes once more, and a
// lost tail is probed for before the time-out. A receive window closed by a slow reader is
// reopened by a window update once the reader made a segment's room, and told again to every
// probe of the peer; a closed send window is probed for as long as the peer answers. Segments
// carry at most the smaller of the peer's MSS and what the MTU leaves. IPv4 and IPv6, no
// fragments. Packets read together go in as one burst (input() of several): each connection
// then sends once at the burst's end and acknowledges in-order data once. For a segmenting device
// (StackConfig::segmentOffload) one TCP packet carries many segments, each cut by the device to
// that size.
// Thread-safe: one mutex; handlers are called without it (except the output handler of a
// segmenting stack, see StackConfig), in the order the packets were made. Timers run on the
// given clock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine/adapter/clock.h"
#include "engine/wire/socksaddr.h"
#include "engine/adapter/stream.h"
#include "engine/crypto/bytes.h"

namespace engine::netstack {

struct StackConfig {
  uint32_t mtu = 1500;
  bool accepting = false;
  // Accepting: one UDP flow per source (replies may come from any address) instead of one per
  // source and destination.
  bool udpPerSource = false;
  // Dialling: the source addresses (the first IPv4 and the first IPv6 one are used).
  std::vector<boost::asio::ip::address> localAddresses;
  std::size_t tcpBufferSize = 256 * 1024;  // per direction and connection
  // For a device that segments and checksums TCP itself (a TUN device with virtio-net headers):
  // TCP packets then carry up to a whole IP packet's worth of segments (see OutputPacket), and
  // their payload is not copied: outputBatch is called with the stack locked and the packets'
  // payload pieces point into the connections' buffers, so the handler writes them out before
  // it returns and calls nothing of the stack.
  bool segmentOffload = false;
  // Where a new connection's own sequence numbers start; empty: at random (tests set it to start
  // near the end of the sequence space).
  std::function<uint32_t()> initialSequence;
};

// A packet the stack sends. With StackConfig::segmentOffload a TCP packet's checksum field
// holds only the pseudo-header sum (the device completes it) and a packet carrying more than
// one segment has `segmentSize` set: the device cuts its payload into pieces of that size.
struct OutputPacket {
  OutputPacket(crypto::Bytes d) : data(std::move(d)) {}  // NOLINT: a plain packet
  crypto::Bytes data;
  // The rest of the packet behind `data` (its TCP payload, offloading stacks only): valid during
  // the output call only.
  std::array<std::span<const uint8_t>, 2> payload{};
  bool partialChecksum = false;
  uint16_t segmentSize = 0;

  std::size_t size() const { return data.size() + payload[0].size() + payload[1].size(); }
  // The packet in one piece.
  crypto::Bytes whole() const {
    crypto::Bytes b = data;
    for (auto part : payload) b.insert(b.end(), part.begin(), part.end());
    return b;
  }
};

struct StackHandlers {
  std::function<void(crypto::Bytes packet)> output;
  // Preferred over `output` when set: every packet one call into the stack produced, at once.
  std::function<void(std::span<OutputPacket> packets)> outputBatch;
  std::function<void(adapter::StreamPtr, adapter::Socksaddr source, adapter::Socksaddr destination)>
      onTcp;
  std::function<void(adapter::PacketConnPtr, adapter::Socksaddr source,
                     adapter::Socksaddr destination)>
      onUdp;
};

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  static std::shared_ptr<Stack> create(boost::asio::any_io_executor ex, const adapter::Clock& clock,
                                       StackConfig config, StackHandlers handlers);
  ~Stack();

  // One IP packet from the device or tunnel; malformed ones are dropped.
  void input(std::span<const uint8_t> packet);
  // A burst of packets read at once: handled in one go, so each connection sends what its
  // acknowledgements allow once at the end (fewer, larger sends) and in-order data is
  // acknowledged once per burst (every second segment counts as for single packets).
  void input(std::span<const std::span<const uint8_t>> packets);
  // Dialling: a TCP connection to `to`; throws "connection refused" on a reset and
  // "connection timed out" when the handshake gets no answer within `timeout` (0: retries only).
  adapter::Task<adapter::StreamPtr> dialTcp(boost::asio::ip::tcp::endpoint to,
                                            std::chrono::milliseconds timeout = {});
  // Dialling: a UDP socket on a fresh local port; datagrams go to and come from IP addresses.
  adapter::PacketConnPtr openUdp(bool v6);
  // Resets every connection, ends every flow and stops the timer. Idempotent.
  void close();

  std::size_t tcpConnections() const;

  struct TcpConn;
  struct UdpFlow;

 private:
  Stack(boost::asio::any_io_executor ex, const adapter::Clock& clock, StackConfig config,
        StackHandlers handlers);
  void armTimer();
  void onTimer();
  // Sends `out` and releases `lock` (on mu_, held).
  void flush(std::unique_lock<std::mutex>& lock, std::vector<OutputPacket>& out);
  void inputTcp(const struct ParsedPacket& p, std::vector<OutputPacket>& out,
                std::vector<std::shared_ptr<TcpConn>>& accepted,
                std::vector<std::shared_ptr<TcpConn>>& touched);
  void inputUdp(const struct ParsedPacket& p, std::vector<std::shared_ptr<UdpFlow>>& accepted);
  uint16_t freePort(bool tcp);
  boost::asio::ip::address localFor(bool v6) const;

  friend class TcpStream;
  friend class UdpConn;

  boost::asio::any_io_executor ex_;
  const adapter::Clock& clock_;
  StackConfig config_;
  StackHandlers handlers_;
  mutable std::mutex mu_;
  std::mutex outputMu_;  // held while packets go out, taken under mu_
  bool closed_ = false;
  std::unique_ptr<adapter::Clock::Timer> timer_;
  using Key = std::tuple<boost::asio::ip::address, uint16_t, boost::asio::ip::address, uint16_t>;
  std::map<Key, std::shared_ptr<TcpConn>> tcp_;  // local address/port, remote address/port
  std::map<Key, std::shared_ptr<UdpFlow>> udp_;
  uint16_t nextPort_ = 40000;
};

}  // namespace engine::netstack
