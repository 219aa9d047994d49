// A bidirectional QUIC stream as the engine's byte stream, so protocols carried in QUIC streams
// (a proxy's TCP requests) stack on it like on a TCP socket.
//
// Threads: as the connection's (its executor). Reads keep at most the stream window of unread
// bytes; writes wait while more than kSendBuffer bytes are unacknowledged. close() resets the
// stream; dropping the object does too unless both directions ended.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <vector>

#include "engine/adapter/stream.h"
#include "engine/transport/quic/quic_connection.h"

namespace engine::transport {

class QuicStream final : public adapter::Stream, private QuicStreamHandler {
 public:
  static constexpr std::size_t kSendBuffer = 1 << 20;

  // Opens a new stream on `conn` (waiting for stream credit). Throws std::runtime_error once the
  // connection failed.
  static adapter::Task<std::unique_ptr<QuicStream>> open(std::shared_ptr<QuicConnection> conn);
  ~QuicStream() override;

  int64_t id() const { return id_; }
  QuicConnection& connection() { return *conn_; }

  boost::asio::any_io_executor executor() override { return conn_->executor(); }
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override;
  adapter::Task<void> shutdownWrite() override;
  void close() noexcept override;

 private:
  explicit QuicStream(std::shared_ptr<QuicConnection> conn);
  void onData(std::span<const uint8_t> data, bool fin) override;
  void onReset(uint64_t code) override;
  void onAcked() override;
  void onClosed() override;
  void wake();
  std::runtime_error failure() const;

  std::shared_ptr<QuicConnection> conn_;
  int64_t id_ = -1;
  std::vector<uint8_t> received_;
  std::size_t readPos_ = 0;
  bool eof_ = false;
  bool writeEnded_ = false;
  bool closed_ = false;  // the stream is gone (finished, reset or the connection ended)
  bool reset_ = false;
  uint64_t resetCode_ = 0;
  boost::asio::steady_timer readable_, writable_;
};

}  // namespace engine::transport
