// Buffered reads from a Stream for the DNS and download code: exact byte counts, lines up to a
// delimiter, and what was read ahead. Every read that comes up short throws std::runtime_error.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/adapter/stream.h"

namespace engine::dns {

class BufferedReader {
 public:
  explicit BufferedReader(adapter::Stream& stream) : stream_(stream) {}

  adapter::Task<void> readExact(char* dst, std::size_t n) {
    while (buf_.size() - pos_ < n) {
      bool more = co_await fill();
      if (!more) throw std::runtime_error("connection closed early");
    }
    std::memcpy(dst, buf_.data() + pos_, n);
    pos_ += n;
  }
  adapter::Task<uint16_t> readU16() {
    char b[2];
    co_await readExact(b, 2);
    co_return static_cast<uint16_t>((uint8_t(b[0]) << 8) | uint8_t(b[1]));
  }
  // Everything through the first `delim`; throws when `max` bytes pass without one.
  adapter::Task<std::string> readUntil(std::string_view delim, std::size_t max) {
    while (true) {
      std::string_view view(buf_.data() + pos_, buf_.size() - pos_);
      auto at = view.find(delim);
      if (at != std::string_view::npos) {
        std::string out(view.substr(0, at + delim.size()));
        pos_ += at + delim.size();
        co_return out;
      }
      if (view.size() >= max) throw std::runtime_error("header too long");
      bool more = co_await fill();
      if (!more) throw std::runtime_error("connection closed early");
    }
  }
  std::string takeBuffered() {
    std::string out = buf_.substr(pos_);
    buf_.clear();
    pos_ = 0;
    return out;
  }

 private:
  adapter::Task<bool> fill() {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    char tmp[4096];
    std::size_t n = co_await stream_.readSome(boost::asio::buffer(tmp));
    if (n == 0) co_return false;
    buf_.append(tmp, n);
    co_return true;
  }

  adapter::Stream& stream_;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace engine::dns
