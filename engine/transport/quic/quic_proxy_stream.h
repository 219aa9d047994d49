// A proxy protocol's TCP connection on a QUIC stream, once the server answered its request:
// bytes that arrived with the answer are read first, then the stream's own. It keeps `owner`
// (the protocol's state of the connection, such as an HTTP/3 session or a control stream) alive
// as long as the stream is in use.
//
// Threads: as the inner stream's.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/adapter/stream.h"
#include "engine/transport/quic/quic_stream.h"

namespace engine::transport {

class QuicProxyStream final : public adapter::Stream {
 public:
  QuicProxyStream(std::unique_ptr<QuicStream> inner, std::shared_ptr<void> owner,
                  std::vector<uint8_t> early)
      : inner_(std::move(inner)), owner_(std::move(owner)), early_(std::move(early)) {}

  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  adapter::Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override {
    if (earlyPos_ < early_.size()) {
      std::size_t n = std::min(buf.size(), early_.size() - earlyPos_);
      std::memcpy(buf.data(), early_.data() + earlyPos_, n);
      earlyPos_ += n;
      co_return n;
    }
    co_return co_await inner_->readSome(buf);
  }
  adapter::Task<void> writeAll(boost::asio::const_buffer buf) override {
    return inner_->writeAll(buf);
  }
  adapter::Task<void> shutdownWrite() override { return inner_->shutdownWrite(); }
  void close() noexcept override { inner_->close(); }

 private:
  std::unique_ptr<QuicStream> inner_;
  std::shared_ptr<void> owner_;
  std::vector<uint8_t> early_;
  std::size_t earlyPos_ = 0;
};

}  // namespace engine::transport
