// The "grpc" transport ("gun" framing): one HTTP/2 request POST /<service_name>/Tun with
// content-type application/grpc per connection. Each direction is a sequence of gRPC messages
// (a flag byte 0, a big-endian u32 length, the message), each message a protobuf
// `Hunk { bytes data = 1; }` holding a piece of the byte stream.
// Reads parse messages incrementally (no message is buffered whole) and refuse compressed
// messages, messages over kMaxMessage and malformed protobuf; a non-zero grpc-status at the
// end of the stream is an error.
#pragma once

#include "engine/wire/stream_reader.h"
#include "engine/adapter/stream.h"
#include "engine/transport/http2/h2_session.h"
#include "engine/transport/stack/transport_settings.h"

namespace engine::transport {

class GrpcStream final : public adapter::Stream {
 public:
  static constexpr std::size_t kMaxMessage = 4 << 20;  // the usual gRPC receive limit
  static constexpr std::size_t kMaxWriteChunk = 256 * 1024;

  explicit GrpcStream(std::unique_ptr<H2Stream> inner);

  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override;
  adapter::Task<void> shutdownWrite() override { return inner_->shutdownWrite(); }
  void close() noexcept override { inner_->close(); }

 private:
  adapter::Task<void> checkResponse();
  adapter::Task<uint64_t> readVarint();
  adapter::Task<bool> nextField();
  void checkStatus() const;

  std::unique_ptr<H2Stream> inner_;
  adapter::StreamReader reader_{*inner_, 64 * 1024};
  bool checked_ = false;
  std::size_t msgLeft_ = 0;   // bytes of the current message not yet parsed
  std::size_t dataLeft_ = 0;  // bytes of the current data field not yet handed out
  std::vector<uint8_t> wbuf_;
};

// The request of one connection. Throws std::invalid_argument for a service name or host no
// request can carry.
H2Request grpcRequest(const TransportSettings& settings, const std::string& defaultHost);
// The request path of every connection ("/<service_name>/Tun"). Throws std::invalid_argument for a
// service name no request can carry: the part of grpcRequest's checks the settings decide.
std::string grpcPath(const TransportSettings& settings);

adapter::Task<adapter::StreamPtr> grpcTransport(adapter::StreamPtr inner,
                                                const TransportSettings& settings,
                                                const std::string& defaultHost);

}  // namespace engine::transport
