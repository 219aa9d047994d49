#include "engine/transport/stack/layer_stack.h"

#include <map>
#include <stdexcept>

#include "engine/transport/grpc/grpc_stream.h"
#include "engine/transport/http/http_transport.h"
#include "engine/transport/httpupgrade/http_upgrade_stream.h"
#include "engine/transport/stack/layer_options.h"
#include "engine/transport/ws/websocket_stream.h"

namespace engine::transport {

using TransportWrap = adapter::Task<adapter::StreamPtr> (*)(adapter::StreamPtr inner,
                                                            const TransportSettings& settings,
                                                            const std::string& host);

struct TransportKind {
  // Wraps the (TLS or plain) connection; `host` is the TLS server name or the server address.
  TransportWrap wrap;
  // Throws std::invalid_argument for settings no connection can carry (checked once).
  void (*check)(const TransportSettings& settings);
  bool http2;  // needs "h2" by ALPN over TLS
  // Wraps the connection when there is no TLS layer, for a transport that speaks differently
  // then; null: `wrap` either way.
  TransportWrap plainWrap = nullptr;
};

namespace {

adapter::Task<adapter::StreamPtr> wsWrap(adapter::StreamPtr inner, const TransportSettings& s,
                                         const std::string& host) {
  co_return co_await WebSocketStream::connect(std::move(inner), s, host);
}

void noCheck(const TransportSettings&) {}
void checkHttp(const TransportSettings& s) { httpTransportRequest(s, "server"); }
void checkGrpc(const TransportSettings& s) { grpcPath(s); }

// The transports this engine runs, by the "type" of the transport object.
const std::map<std::string, TransportKind>& transportKinds() {
  static const std::map<std::string, TransportKind> kinds = {
      {"ws", {wsWrap, noCheck, false}},
      {"httpupgrade", {httpUpgrade, noCheck, false}},
      {"http", {httpTransport, checkHttp, true, plainHttpTransport}},
      {"grpc", {grpcTransport, checkGrpc, true}},
  };
  return kinds;
}

}  // namespace

LayerStack::LayerStack(const TlsSettings& tls, TransportSettings transport)
    : transport_(std::move(transport)) {
  const std::string& t = transport_.type;
  if (!t.empty()) {
    auto it = transportKinds().find(t);
    if (it == transportKinds().end()) {
      throw std::invalid_argument("transport \"" + t + "\" is not supported by this engine");
    }
    kind_ = &it->second;
    kind_->check(transport_);
  }
  if (tls.enabled) {
    TlsSettings s = tls;
    if (kind_ && kind_->http2 && s.alpn.empty()) s.alpn = {"h2"};
    tls_ = std::make_shared<const TlsClient>(std::move(s));
  }
}

LayerStack::LayerStack(const option::OutboundTlsOptions& tls,
                       const option::V2RayTransportOptions& transport)
    : LayerStack(tlsSettingsFrom(tls), transportSettingsFrom(transport)) {}

adapter::Task<adapter::StreamPtr> LayerStack::wrap(adapter::StreamPtr inner,
                                                   const adapter::Socksaddr& server,
                                                   Redial redial) const {
  std::string host = server.domain.empty() ? server.addr.to_string() : server.domain;
  if (tls_) {
    if (!tls_->settings().serverName.empty()) host = tls_->settings().serverName;
    inner = (co_await tls_->connect(std::move(inner), host, std::move(redial))).stream;
  }
  if (kind_) {
    TransportWrap wrap = !tls_ && kind_->plainWrap ? kind_->plainWrap : kind_->wrap;
    inner = co_await wrap(std::move(inner), transport_, host);
  }
  co_return inner;
}

}  // namespace engine::transport
