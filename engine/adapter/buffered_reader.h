// Read-ahead over a Stream for the framed protocols: pulls large reads from the inner stream and
// hands out exact-size views, so a protocol parses its frames without one read per field.
// Views stay valid until the next call to fill().
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <vector>

#include "engine/adapter/stream.h"

namespace engine::adapter {

class BufferedReader {
 public:
  explicit BufferedReader(std::size_t capacity = 64 * 1024) : buf_(capacity) {}

  std::size_t available() const { return end_ - pos_; }
  uint8_t* data() { return buf_.data() + pos_; }
  void consume(std::size_t n) { pos_ += n; }

  // Makes at least `n` bytes available. Returns false when the stream ends cleanly before any
  // byte of them arrived and `eofOk` is set; throws eof when it ends in the middle.
  Task<bool> fill(Stream& stream, std::size_t n, bool eofOk = false) {
    if (available() >= n) co_return true;
    if (buf_.size() - pos_ < n) {
      std::memmove(buf_.data(), buf_.data() + pos_, available());
      end_ -= pos_;
      pos_ = 0;
      if (buf_.size() < n) buf_.resize(n);
    }
    while (available() < n) {
      std::size_t got =
          co_await stream.readSome(boost::asio::buffer(buf_.data() + end_, buf_.size() - end_));
      if (got == 0) {
        if (eofOk && available() == 0) co_return false;
        throw boost::system::system_error(boost::asio::error::eof);
      }
      end_ += got;
    }
    co_return true;
  }

  // Copies up to out.size() buffered bytes out; returns how many.
  std::size_t take(boost::asio::mutable_buffer out) {
    std::size_t n = std::min(out.size(), available());
    std::memcpy(out.data(), data(), n);
    consume(n);
    return n;
  }

 private:
  std::vector<uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace engine::adapter
