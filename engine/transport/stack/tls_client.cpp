#include "engine/transport/stack/tls_client.h"

#include "engine/exec/coro_warnings.h"
#include "engine/transport/tls13/shaped_client.h"

namespace engine::transport {

TlsClient::TlsClient(TlsSettings settings) : settings_(std::move(settings)) {
  if (tls13::ShapedClient::wanted(settings_)) {
    shaped_ = std::make_shared<const tls13::ShapedClient>(settings_);
  } else {
    openssl_ = std::make_shared<const TlsClientConfig>(settings_);
  }
}

TlsClient::~TlsClient() = default;

adapter::Task<TlsClient::Secured> TlsClient::connect(adapter::StreamPtr inner,
                                                     const std::string& host, Redial redial) const {
  const std::string name = settings_.serverName.empty() ? host : settings_.serverName;
  Secured out;
  if (shaped_) {
    auto stream = co_await shaped_->connect(std::move(inner), name, nullptr, std::move(redial));
    out.alpn = stream->alpn();
    out.stream = std::move(stream);
  } else {
    auto stream = co_await TlsStream::connect(std::move(inner), openssl_, name);
    out.alpn = stream->alpn();
    out.stream = std::move(stream);
  }
  co_return out;
}

}  // namespace engine::transport
