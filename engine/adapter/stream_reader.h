// Buffered reading of handshakes (proxy requests and replies, HTTP heads) from a Stream. Bytes
// read past the handshake stay in the buffer; takeBuffered() hands them on to the relay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/adapter/stream.h"

namespace engine::adapter {

class StreamReader {
 public:
  explicit StreamReader(Stream& stream) : stream_(stream) {}

  // Throws boost::system::system_error (eof) when the stream ends first.
  Task<void> readExact(void* dst, std::size_t n);
  Task<uint8_t> readByte();
  Task<uint8_t> peekByte();  // the next byte, left in the buffer
  Task<uint16_t> readU16();  // network byte order
  // Reads through the first `delim` and returns everything up to and including it. Throws
  // std::runtime_error when `max` bytes pass without one.
  Task<std::string> readUntil(std::string_view delim, std::size_t max);
  // Reads whatever arrives next (at least one byte unless the stream ended: then empty).
  Task<std::string> readSome();

  std::string takeBuffered();
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  Task<bool> fill();
  Stream& stream_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// A stream that first yields `prefix`, then the bytes of `inner`.
class PrefixedStream final : public Stream {
 public:
  PrefixedStream(std::string prefix, StreamPtr inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  Task<void> writeAll(boost::asio::const_buffer buf) override { return inner_->writeAll(buf); }
  Task<void> shutdownWrite() override { return inner_->shutdownWrite(); }
  void close() noexcept override { inner_->close(); }

 private:
  std::string prefix_;
  std::size_t pos_ = 0;
  StreamPtr inner_;
};

// `inner` itself when `prefix` is empty (keeping its type visible to the relay), else wrapped.
StreamPtr withPrefix(std::string prefix, StreamPtr inner);

}  // namespace engine::adapter
