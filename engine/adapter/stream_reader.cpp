#include "engine/adapter/coro_warnings.h"
#include "engine/adapter/stream_reader.h"

#include <cstring>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace engine::adapter {

Task<bool> StreamReader::fill() {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  char tmp[4096];
  std::size_t n = co_await stream_.readSome(boost::asio::buffer(tmp));
  if (n == 0) co_return false;
  buf_.append(tmp, n);
  co_return true;
}

Task<void> StreamReader::readExact(void* dst, std::size_t n) {
  while (buffered() < n) {
    bool more = co_await fill();
    if (!more) throw boost::system::system_error(boost::asio::error::eof);
  }
  std::memcpy(dst, buf_.data() + pos_, n);
  pos_ += n;
}

Task<uint8_t> StreamReader::readByte() {
  uint8_t b;
  co_await readExact(&b, 1);
  co_return b;
}

Task<uint8_t> StreamReader::peekByte() {
  while (buffered() < 1) {
    bool more = co_await fill();
    if (!more) throw boost::system::system_error(boost::asio::error::eof);
  }
  co_return static_cast<uint8_t>(buf_[pos_]);
}

Task<uint16_t> StreamReader::readU16() {
  uint8_t b[2];
  co_await readExact(b, 2);
  co_return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

Task<std::string> StreamReader::readUntil(std::string_view delim, std::size_t max) {
  std::size_t searched = 0;
  for (;;) {
    std::string_view view(buf_.data() + pos_, buf_.size() - pos_);
    std::size_t from = searched >= delim.size() ? searched - delim.size() + 1 : 0;
    auto at = view.find(delim, from);
    if (at != std::string_view::npos) {
      std::string out(view.substr(0, at + delim.size()));
      pos_ += at + delim.size();
      co_return out;
    }
    searched = view.size();
    if (view.size() >= max) throw std::runtime_error("header too long");
    bool more = co_await fill();
    if (!more) throw boost::system::system_error(boost::asio::error::eof);
  }
}

Task<std::string> StreamReader::readSome() {
  if (buffered() == 0) {
    bool more = co_await fill();
    if (!more) co_return std::string();
  }
  co_return takeBuffered();
}

std::string StreamReader::takeBuffered() {
  std::string out = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  return out;
}

Task<std::size_t> PrefixedStream::readSome(boost::asio::mutable_buffer buf) {
  if (pos_ < prefix_.size()) {
    std::size_t n = std::min(buf.size(), prefix_.size() - pos_);
    std::memcpy(buf.data(), prefix_.data() + pos_, n);
    pos_ += n;
    if (pos_ == prefix_.size()) {
      prefix_.clear();
      prefix_.shrink_to_fit();
      pos_ = 0;
    }
    co_return n;
  }
  co_return co_await inner_->readSome(buf);
}

StreamPtr withPrefix(std::string prefix, StreamPtr inner) {
  if (prefix.empty()) return inner;
  return std::make_unique<PrefixedStream>(std::move(prefix), std::move(inner));
}

}  // namespace engine::adapter
