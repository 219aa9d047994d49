#include "engine/protocol/hysteria2/hysteria_server_socket.h"

#include "engine/exec/coro_warnings.h"
#include "engine/transport/quic/quic_server_socket.h"

namespace engine::protocol::hysteria2 {

adapter::Task<HysteriaServerSocket> openHysteriaServerSocket(adapter::Socksaddr server,
                                                             adapter::DnsResolver* resolver,
                                                             adapter::Dialer& dialer,
                                                             const transport::PortHopping& hopping,
                                                             const SaltedXor* obfuscation) {
  HysteriaServerSocket out;
  out.server = co_await transport::resolveServer(server, resolver);
  out.socket = co_await transport::serverSocket(dialer, out.server);
  if (hopping.enabled()) {
    out.socket = std::make_unique<transport::PortHoppingPacketConn>(std::move(out.socket), hopping);
  }
  if (obfuscation) {
    out.socket = std::make_unique<SaltedXorPacketConn>(std::move(out.socket), *obfuscation);
  }
  co_return out;
}

}  // namespace engine::protocol::hysteria2
