// UDP over TCP, version 2 in its connect form: a proxy protocol that carries only streams opens
// one to the magic destination "sp.v2.udp-over-tcp.arpa", sends a request (1 for the connect
// form, then the datagrams' destination as a SOCKS address), and both directions then carry
// datagrams for that destination as [u16 length][payload].
#pragma once

#include <cstdint>

#include "engine/adapter/stream_reader.h"
#include "engine/adapter/outbound.h"

namespace engine::protocol::uot {

// The destination a carrying protocol dials to open a UDP over TCP stream.
adapter::Socksaddr magicDestination();

// Datagrams to and from one destination over an opened stream.
class PacketConn final : public adapter::PacketConn {
 public:
  PacketConn(adapter::StreamPtr stream, adapter::Socksaddr destination);
  // Sends the request; call once before the first datagram.
  adapter::Task<void> start();

  boost::asio::any_io_executor executor() override { return stream_->executor(); }
  // Every datagram comes from the connection's destination.
  adapter::Task<std::size_t> readFrom(boost::asio::mutable_buffer buf,
                                      adapter::Socksaddr& from) override;
  // The connect form names no address per datagram: every one goes to the destination.
  adapter::Task<void> writeTo(boost::asio::const_buffer buf, const adapter::Socksaddr& to) override;
  void close() noexcept override { stream_->close(); }

 private:
  adapter::StreamPtr stream_;
  adapter::Socksaddr destination_;
  adapter::StreamReader reader_{*stream_, 64 * 1024};
  std::vector<uint8_t> wbuf_;
};

}  // namespace engine::protocol::uot
