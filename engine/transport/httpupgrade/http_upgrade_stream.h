// HTTP/1.1 upgrade: the client sends a GET with "Connection: Upgrade", the server answers
// "101 Switching Protocols", and the connection then carries raw bytes (the "httpupgrade"
// transport) or WebSocket frames (the "ws" transport, which builds on these helpers).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/adapter/stream.h"
#include "engine/transport/stack/transport_settings.h"

namespace engine::transport {

struct UpgradeResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<uint8_t> rest;                   // bytes that followed the response head
};

// The request head for `settings` (path, Host, extra headers) plus `extraHeaders` lines.
std::string upgradeRequest(const TransportSettings& settings, const std::string& defaultHost,
                           const std::string& path, const std::string& upgrade,
                           const std::string& extraHeaders);

// Writes `request` and reads the response head (at most 16 KiB). Throws std::runtime_error
// "<what>: ..." when the server answers with anything but 101.
adapter::Task<UpgradeResponse> exchangeUpgrade(adapter::Stream& stream, const std::string& request,
                                               const std::string& what);

// A stream that first returns `prefix`, then reads from `inner`.
class PrefixedStream final : public adapter::Stream {
 public:
  PrefixedStream(adapter::StreamPtr inner, std::vector<uint8_t> prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override {
    return inner_->writeAll(buf);
  }
  adapter::Task<void> shutdownWrite() override { return inner_->shutdownWrite(); }
  void close() noexcept override { inner_->close(); }

 private:
  adapter::StreamPtr inner_;
  std::vector<uint8_t> prefix_;
  std::size_t pos_ = 0;
};

// The "httpupgrade" transport.
adapter::Task<adapter::StreamPtr> httpUpgrade(adapter::StreamPtr inner,
                                              const TransportSettings& settings,
                                              const std::string& host);

}  // namespace engine::transport
