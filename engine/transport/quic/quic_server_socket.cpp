#include "engine/transport/quic/quic_server_socket.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

namespace engine::transport {

namespace asio = boost::asio;

std::shared_ptr<const TlsClientConfig> quicTlsConfig(TlsSettings tls) {
  if (tls.utls || tls.reality || tls.ech || tls.fragment || tls.recordFragment) {
    throw std::invalid_argument(std::string("tls.") +
                                (tls.utls       ? "utls"
                                 : tls.reality  ? "reality"
                                 : tls.ech      ? "ech"
                                 : tls.fragment ? "fragment"
                                                : "record_fragment") +
                                " is not supported over QUIC" +
                                (tls.ech ? std::string(": the QUIC stack's TLS sends no encrypted "
                                                       "ClientHello, and without one the server "
                                                       "name would go out in the clear")
                                         : std::string()));
  }
  tls.enabled = true;
  if (tls.alpn.empty()) tls.alpn = {"h3"};
  return std::make_shared<const TlsClientConfig>(std::move(tls));
}

adapter::Task<adapter::Socksaddr> resolveServer(adapter::Socksaddr server,
                                                adapter::DnsResolver* resolver) {
  if (server.hasAddr()) co_return server;
  std::vector<asio::ip::address> addrs;
  if (resolver) {
    addrs = co_await resolver->lookup(server.domain, adapter::DomainStrategy::kAsIs);
  } else {
    asio::ip::udp::resolver r(co_await asio::this_coro::executor);
    auto results =
        co_await r.async_resolve(server.domain, std::to_string(server.port), asio::use_awaitable);
    for (const auto& e : results) addrs.push_back(e.endpoint().address());
  }
  if (addrs.empty()) throw std::runtime_error("the server's name has no address");
  server.addr = addrs.front();
  co_return server;
}

adapter::Task<adapter::PacketConnPtr> serverSocket(adapter::Dialer& dialer,
                                                   const adapter::Socksaddr& server) {
  adapter::Metadata md;
  md.network = adapter::Network::kUdp;
  md.destination = server;
  co_return co_await dialer.listenPacket(server, md);
}

}  // namespace engine::transport
