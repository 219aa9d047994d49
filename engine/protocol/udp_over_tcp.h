// UDP over TCP: a proxy protocol that carries only streams opens one to a magic destination.
// Version 2, in its connect form ("sp.v2.udp-over-tcp.arpa"): a request (1 for the connect form,
// then the datagrams' destination as a SOCKS address), then both directions carry datagrams for
// that destination as [u16 length][payload]. Version 1 ("sp.udp-over-tcp.arpa"): no request;
// every datagram both ways is [type][address][u16 port][u16 length][payload], the types being
// 0 IPv4, 1 IPv6, 2 domain (a length byte, then the name).
#pragma once

#include <cstdint>

#include "engine/wire/stream_reader.h"
#include "engine/adapter/outbound.h"

namespace engine::protocol::uot {

// The destination a carrying protocol dials to open a UDP over TCP stream of `version` (1 or 2).
adapter::Socksaddr magicDestination(int version = 2);

// Datagrams to and from one destination over an opened stream.
class PacketConn final : public adapter::PacketConn {
 public:
  PacketConn(adapter::StreamPtr stream, adapter::Socksaddr destination, int version = 2);
  // Sends the request (version 2); call once before the first datagram.
  adapter::Task<void> start();

  boost::asio::any_io_executor executor() override { return stream_->executor(); }
  // Version 2: every datagram comes from the connection's destination; version 1 names it.
  adapter::Task<std::size_t> readFrom(boost::asio::mutable_buffer buf,
                                      adapter::Socksaddr& from) override;
  // Version 2's connect form names no address per datagram: every one goes to the destination.
  adapter::Task<void> writeTo(boost::asio::const_buffer buf, const adapter::Socksaddr& to) override;
  void close() noexcept override { stream_->close(); }

 private:
  adapter::StreamPtr stream_;
  adapter::Socksaddr destination_;
  int version_;
  adapter::StreamReader reader_{*stream_, 64 * 1024};
  std::vector<uint8_t> wbuf_;
};

}  // namespace engine::protocol::uot
