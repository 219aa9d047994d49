#include "engine/transport/http2/h2_transport_stream.h"

#include <stdexcept>

#include "engine/transport/tls/tls_stream.h"

namespace engine::transport {

H2KeepAlive keepAliveOf(const TransportSettings& settings) {
  H2KeepAlive k;
  k.idle = settings.idleTimeout;
  if (settings.pingTimeout.count() > 0) k.pingTimeout = settings.pingTimeout;
  return k;
}

adapter::Task<std::unique_ptr<H2Stream>> openTransportStream(adapter::StreamPtr inner,
                                                             H2Request request,
                                                             H2KeepAlive keepAlive) {
  request.scheme = "http";
  if (auto* tls = dynamic_cast<TlsStream*>(inner.get())) {
    std::string chosen = tls->alpn();
    if (!chosen.empty() && chosen != "h2") {
      inner->close();
      throw std::runtime_error("http2: the server chose \"" + chosen + "\" by ALPN, not \"h2\"");
    }
    request.scheme = "https";
  }
  auto session = co_await H2Session::start(std::move(inner), std::move(keepAlive));
  try {
    co_return session->open(request, true);
  } catch (...) {
    session->close();
    throw;
  }
}

}  // namespace engine::transport
