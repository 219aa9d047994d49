// Buffered reading from a Stream, shared by every protocol and transport: exact byte counts,
// lines up to a delimiter, and read-ahead for framed protocols, which parse frames in place
// through data()/consume() without one read per field. Bytes read past a handshake stay in the
// buffer; takeBuffered() hands them on to the relay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/adapter/stream.h"

namespace engine::adapter {

class StreamReader {
 public:
  // `capacity` is the first buffer size; the buffer grows when a frame or line needs more.
  explicit StreamReader(Stream& stream, std::size_t capacity = 4096)
      : stream_(&stream), buf_(capacity) {}

  std::size_t available() const { return end_ - pos_; }
  uint8_t* data() { return buf_.data() + pos_; }
  void consume(std::size_t n) { pos_ += n; }

  // Makes at least `n` bytes available at data(); views stay valid until the next read. Returns
  // false when the stream ends cleanly before any byte of them arrived and `eofOk` is set;
  // throws boost::system::system_error (eof) when it ends in the middle.
  Task<bool> fill(std::size_t n, bool eofOk = false);
  // Copies up to out.size() buffered bytes out; returns how many.
  std::size_t take(boost::asio::mutable_buffer out);

  // Throw boost::system::system_error (eof) when the stream ends first.
  Task<void> readExact(void* dst, std::size_t n);
  Task<uint8_t> readByte();
  Task<uint8_t> peekByte();  // the next byte, left in the buffer
  Task<uint16_t> readU16();  // network byte order
  // Reads through the first `delim` and returns everything up to and including it. Throws
  // std::runtime_error when `max` bytes pass without one.
  Task<std::string> readUntil(std::string_view delim, std::size_t max);
  // Reads whatever arrives next (at least one byte unless the stream ended: then empty).
  Task<std::string> readSome();

  // Everything buffered, leaving the buffer empty.
  std::string takeBuffered();

 private:
  // Reads once more into the buffer's free end; false at the end of the stream.
  Task<bool> readMore();

  Stream* stream_;
  std::vector<uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// A stream that first yields `prefix`, then the bytes of `inner`.
class PrefixedStream final : public Stream {
 public:
  PrefixedStream(std::string prefix, StreamPtr inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  Task<std::size_t> readSome(boost::asio::mutable_buffer buf) override;
  Task<void> waitReadable() override;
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
