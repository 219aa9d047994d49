#include "engine/dns/quic_server.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "engine/adapter/coro_warnings.h"
#include "engine/dns/transport_support.h"

namespace engine::dns {

namespace asio = boost::asio;
using adapter::Task;

namespace {

Task<adapter::Socksaddr> serverAddress(const RemoteServer& s) {
  adapter::Socksaddr a = s.address;
  if (a.hasAddr()) co_return a;
  if (s.resolve) {
    auto addrs = co_await s.resolve(a.domain);
    if (addrs.empty()) throw std::runtime_error("the server's name has no address");
    a.addr = addrs.front();
    co_return a;
  }
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto results =
      co_await resolver.async_resolve(a.domain, std::to_string(a.port), asio::use_awaitable);
  a.addr = results.begin()->endpoint().address();
  co_return a;
}

}  // namespace

Task<std::shared_ptr<transport::QuicConnection>> connectQuicServer(const RemoteServer& s,
                                                                   TlsConfigPtr tls,
                                                                   std::string alpn) {
  adapter::Socksaddr server = co_await serverAddress(s);
  adapter::Metadata md;
  md.network = adapter::Network::kUdp;
  md.destination = server;
  auto socket = co_await s.dialer->listenPacket(server, md);
  transport::QuicSettings qs;
  qs.tls = std::move(tls);
  qs.fallbackServerName = hostText(s);
  qs.defaultAlpn = {std::move(alpn)};
  qs.handshakeTimeout = s.timeout;
  co_return co_await transport::QuicConnection::connect(std::move(socket), server, std::move(qs));
}

}  // namespace engine::dns
