// The "ws" transport: a WebSocket client (RFC 6455) as a Stream. Each write becomes one masked
// binary frame; reads return frame payloads. With early data the handshake waits for the first
// write and carries up to maxEarlyData of its bytes (base64url) in a header or the path.
// shutdownWrite sends nothing: a close frame would end the server's direction too.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <span>

#include "engine/wire/stream_reader.h"
#include "engine/adapter/stream.h"
#include "engine/transport/stack/transport_settings.h"

namespace engine::transport {

class WebSocketStream final : public adapter::Stream {
 public:
  // Performs the handshake now, or on the first write when early data is configured.
  static adapter::Task<std::unique_ptr<WebSocketStream>> connect(adapter::StreamPtr inner,
                                                                 TransportSettings settings,
                                                                 std::string host);

  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override;
  adapter::Task<void> shutdownWrite() override { co_return; }
  void close() noexcept override;

 private:
  WebSocketStream(adapter::StreamPtr inner, TransportSettings settings, std::string host);
  adapter::Task<void> handshake(std::span<const uint8_t> earlyData);
  adapter::Task<void> writeFrame(uint8_t opcode, std::span<const uint8_t> payload);

  adapter::StreamPtr inner_;
  TransportSettings settings_;
  std::string host_;
  enum class State { kPending, kOpen, kFailed } state_ = State::kPending;
  boost::asio::steady_timer opened_;  // cancelled when the handshake ends, to wake a reader
  adapter::StreamReader reader_{*inner_, 64 * 1024};
  std::size_t framePayloadLeft_ = 0;
  uint8_t frameMask_[4] = {};
  bool frameMasked_ = false;
  std::size_t maskPos_ = 0;
  bool closed_ = false;
  bool writing_ = false;
  std::vector<uint8_t> wbuf_;
};

}  // namespace engine::transport
