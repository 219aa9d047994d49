#include "engine/transport/quic/quic_stream.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "engine/transport/quic/park.h"

namespace engine::transport {

namespace asio = boost::asio;

QuicStream::QuicStream(std::shared_ptr<QuicConnection> conn)
    : conn_(std::move(conn)), readable_(conn_->executor()), writable_(conn_->executor()) {}

adapter::Task<std::unique_ptr<QuicStream>> QuicStream::open(std::shared_ptr<QuicConnection> conn) {
  std::unique_ptr<QuicStream> s(new QuicStream(conn));
  s->id_ = co_await conn->openBidiStream(s.get());
  co_return s;
}

QuicStream::~QuicStream() {
  if (closed_ || id_ < 0) return;
  conn_->detach(id_);
  if (!(eof_ && writeEnded_)) conn_->resetStream(id_, 0);
}

void QuicStream::wake() {
  readable_.cancel();
  writable_.cancel();
}

void QuicStream::onData(std::span<const uint8_t> data, bool fin) {
  if (readPos_ > 0 && readPos_ == received_.size()) {
    received_.clear();
    readPos_ = 0;
  }
  received_.insert(received_.end(), data.begin(), data.end());
  if (fin) eof_ = true;
  readable_.cancel();
}

void QuicStream::onReset(uint64_t code) {
  reset_ = true;
  resetCode_ = code;
  wake();
}

void QuicStream::onAcked() { writable_.cancel(); }

void QuicStream::onClosed() {
  closed_ = true;
  wake();
}

std::runtime_error QuicStream::failure() const {
  if (reset_)
    return std::runtime_error("quic: the server reset the stream (code " +
                              std::to_string(resetCode_) + ")");
  if (conn_->failed()) return std::runtime_error(conn_->error());
  return std::runtime_error("quic: the stream is closed");
}

adapter::Task<std::size_t> QuicStream::readSome(asio::mutable_buffer buf) {
  for (;;) {
    if (readPos_ < received_.size()) {
      std::size_t n = std::min(buf.size(), received_.size() - readPos_);
      std::memcpy(buf.data(), received_.data() + readPos_, n);
      readPos_ += n;
      if (readPos_ == received_.size()) {
        received_.clear();
        readPos_ = 0;
      }
      if (!closed_) conn_->consume(id_, n);
      co_return n;
    }
    if (eof_) co_return 0;
    if (reset_ || closed_) throw failure();
    co_await parkUntilWoken(readable_);
  }
}

adapter::Task<void> QuicStream::writeAll(asio::const_buffer buf) {
  auto data = std::span(static_cast<const uint8_t*>(buf.data()), buf.size());
  while (!data.empty()) {
    if (closed_ || reset_) throw failure();
    if (writeEnded_) throw std::runtime_error("quic: write after the end of the stream");
    std::size_t waiting = conn_->unacknowledged(id_);
    if (waiting >= kSendBuffer) {
      co_await parkUntilWoken(writable_);
      continue;
    }
    std::size_t n = std::min(data.size(), kSendBuffer - waiting);
    conn_->send(id_, data.first(n));
    data = data.subspan(n);
  }
}

adapter::Task<void> QuicStream::shutdownWrite() {
  if (closed_ || writeEnded_) co_return;
  writeEnded_ = true;
  conn_->send(id_, {}, true);
  co_return;
}

void QuicStream::close() noexcept {
  if (closed_ || id_ < 0) return;
  closed_ = true;
  conn_->detach(id_);
  conn_->resetStream(id_, 0);
  wake();
}

}  // namespace engine::transport
