// The plain network dialer: TCP through connectTcp and UDP through an unconnected socket. The
// protocols' outbounds use it when they have no detour; tests and benchmarks dial through it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>

#include "engine/adapter/dialer.h"

namespace engine::transport {

class PlainDialer final : public adapter::Dialer {
 public:
  explicit PlainDialer(std::chrono::milliseconds connectTimeout = std::chrono::seconds(10))
      : timeout_(connectTimeout) {}
  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& destination,
                                            const adapter::Metadata& metadata) override;
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr& destination,
                                                     const adapter::Metadata& metadata) override;

 private:
  std::chrono::milliseconds timeout_;
};

// A PacketConn over one UDP socket; writeTo resolves domains through the system resolver.
class UdpPacketConn final : public adapter::PacketConn {
 public:
  explicit UdpPacketConn(boost::asio::ip::udp::socket socket);
  boost::asio::any_io_executor executor() override;
  adapter::Task<std::size_t> readFrom(boost::asio::mutable_buffer buf,
                                      adapter::Socksaddr& from) override;
  adapter::Task<void> writeTo(boost::asio::const_buffer buf, const adapter::Socksaddr& to) override;
  void close() noexcept override;
  boost::asio::ip::udp::socket& socket() { return socket_; }
  boost::asio::ip::udp::socket* udpSocket() override { return &socket_; }

 private:
  boost::asio::ip::udp::socket socket_;
  std::string lastDomain_;
  boost::asio::ip::udp::endpoint lastEndpoint_;
};

}  // namespace engine::transport
