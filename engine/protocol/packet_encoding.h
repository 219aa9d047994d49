// The UDP encodings VMess and VLESS offer beyond one destination per connection
// ("packet_encoding"):
// - "packetaddr": the connection is a UDP one to the magic destination
//   "sp.packet-addr.v2fly.arpa" port 0, and every datagram carries its address in front:
//   family (1 IPv4, 2 IPv6), address bytes, big-endian port. Only IP addresses travel.
// - "xudp": the connection is a multiplexed one (command 3, no address) carrying frames
//   [u16 metadata length][metadata][u16 data length][data] for session 0. The first frame is
//   New (status 1) with network UDP, the port-first address and an 8-byte global id; the rest
//   are Keep (status 2) with network and address, both ways; End (status 3) closes.
// Both carry datagrams to any number of destinations through one connection.
#pragma once

#include <string>
#include <vector>

#include "engine/adapter/stream.h"
#include "engine/wire/stream_reader.h"

namespace engine::protocol {

enum class PacketEncoding { kNone, kPacketAddr, kXudp };

// "", "packetaddr" or "xudp"; throws std::invalid_argument naming anything else.
PacketEncoding packetEncodingByName(const std::string& name);

// The destination a packetaddr connection is opened to.
adapter::Socksaddr packetAddrDestination();

// packetaddr over a connection that carries whole datagrams (`inner`, opened to
// packetAddrDestination()).
class PacketAddrConn final : public adapter::PacketConn {
 public:
  explicit PacketAddrConn(adapter::PacketConnPtr inner) : inner_(std::move(inner)) {}
  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readFrom(boost::asio::mutable_buffer buf,
                                      adapter::Socksaddr& from) override;
  // Throws std::runtime_error for a domain destination.
  adapter::Task<void> writeTo(boost::asio::const_buffer buf, const adapter::Socksaddr& to) override;
  void close() noexcept override { inner_->close(); }

 private:
  adapter::PacketConnPtr inner_;
  std::vector<uint8_t> rbuf_, wbuf_;
};

// XUDP over an opened multiplexed stream.
class XudpConn final : public adapter::PacketConn {
 public:
  explicit XudpConn(adapter::StreamPtr stream);
  boost::asio::any_io_executor executor() override { return stream_->executor(); }
  adapter::Task<std::size_t> readFrom(boost::asio::mutable_buffer buf,
                                      adapter::Socksaddr& from) override;
  adapter::Task<void> writeTo(boost::asio::const_buffer buf, const adapter::Socksaddr& to) override;
  void close() noexcept override { stream_->close(); }

 private:
  adapter::StreamPtr stream_;
  adapter::StreamReader reader_;
  bool opened_ = false;
  adapter::Socksaddr lastTo_;  // the source of replies whose frame names none
  uint8_t globalId_[8];
  std::vector<uint8_t> wbuf_;
};

}  // namespace engine::protocol
