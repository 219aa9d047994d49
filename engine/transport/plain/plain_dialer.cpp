#include "engine/transport/plain/plain_dialer.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/transport/tcp/tcp_stream.h"

namespace engine::transport {

namespace asio = boost::asio;
using asio::ip::udp;

adapter::Task<adapter::StreamPtr> PlainDialer::dialTcp(const adapter::Socksaddr& destination,
                                                       const adapter::Metadata&) {
  auto socket = co_await connectTcp(destination, timeout_);
  co_return std::make_unique<TcpStream>(std::move(socket));
}

adapter::Task<adapter::PacketConnPtr> PlainDialer::listenPacket(
    const adapter::Socksaddr& destination, const adapter::Metadata&) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  // Bind on the family of the destination when it is known; dual-stack IPv6 otherwise.
  if (destination.hasAddr() && destination.addr.is_v4()) {
    socket.open(udp::v4());
    socket.bind(udp::endpoint(udp::v4(), 0));
  } else {
    socket.open(udp::v6());
    socket.set_option(asio::ip::v6_only(false));
    socket.bind(udp::endpoint(udp::v6(), 0));
  }
  co_return std::make_unique<UdpPacketConn>(std::move(socket));
}

UdpPacketConn::UdpPacketConn(udp::socket socket) : socket_(std::move(socket)) {}

asio::any_io_executor UdpPacketConn::executor() { return socket_.get_executor(); }

adapter::Task<std::size_t> UdpPacketConn::readFrom(asio::mutable_buffer buf,
                                                   adapter::Socksaddr& from) {
  udp::endpoint sender;
  std::size_t n = co_await socket_.async_receive_from(buf, sender, asio::use_awaitable);
  from = adapter::Socksaddr::fromEndpoint(sender);
  co_return n;
}

adapter::Task<void> UdpPacketConn::writeTo(asio::const_buffer buf, const adapter::Socksaddr& to) {
  udp::endpoint ep;
  if (to.hasAddr()) {
    ep = udp::endpoint(to.addr, to.port);
  } else if (to.domain == lastDomain_ && lastEndpoint_.port() == to.port) {
    ep = lastEndpoint_;
  } else {
    udp::resolver resolver(socket_.get_executor());
    auto results =
        co_await resolver.async_resolve(to.domain, std::to_string(to.port), asio::use_awaitable);
    ep = results.begin()->endpoint();
    lastDomain_ = to.domain;
    lastEndpoint_ = ep;
  }
  // A dual-stack socket needs IPv4 destinations in their mapped form.
  if (socket_.local_endpoint().address().is_v6() && ep.address().is_v4()) {
    ep = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()),
                       ep.port());
  }
  co_await socket_.async_send_to(buf, ep, asio::use_awaitable);
}

void UdpPacketConn::close() noexcept {
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace engine::transport
