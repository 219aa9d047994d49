#include "engine/exec/coro_warnings.h"
#include "engine/wire/stream_reader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace engine::adapter {

namespace {

[[noreturn]] void throwEof() { throw boost::system::system_error(boost::asio::error::eof); }

}  // namespace

Task<bool> StreamReader::readMore() {
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (end_ == buf_.size()) {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, available());
      end_ -= pos_;
      pos_ = 0;
    } else {
      buf_.resize(std::max<std::size_t>(buf_.size() * 2, 4096));
    }
  }
  std::size_t got =
      co_await stream_->readSome(boost::asio::buffer(buf_.data() + end_, buf_.size() - end_));
  end_ += got;
  co_return got > 0;
}

Task<bool> StreamReader::fill(std::size_t n, bool eofOk) {
  if (available() >= n) co_return true;
  if (buf_.size() - pos_ < n) {
    std::memmove(buf_.data(), buf_.data() + pos_, available());
    end_ -= pos_;
    pos_ = 0;
    if (buf_.size() < n) buf_.resize(n);
  }
  while (available() < n) {
    bool empty = available() == 0;
    bool more = co_await readMore();
    if (!more) {
      if (eofOk && empty) co_return false;
      throwEof();
    }
  }
  co_return true;
}

std::size_t StreamReader::take(boost::asio::mutable_buffer out) {
  std::size_t n = std::min(out.size(), available());
  std::memcpy(out.data(), data(), n);
  consume(n);
  return n;
}

Task<void> StreamReader::readExact(void* dst, std::size_t n) {
  // Long reads go straight to `dst` once the buffer is drained.
  std::size_t copied = take(boost::asio::buffer(dst, n));
  auto* out = static_cast<uint8_t*>(dst) + copied;
  n -= copied;
  while (n > 0) {
    std::size_t got = co_await stream_->readSome(boost::asio::buffer(out, n));
    if (got == 0) throwEof();
    out += got;
    n -= got;
  }
}

Task<uint8_t> StreamReader::readByte() {
  co_await fill(1);
  uint8_t b = *data();
  consume(1);
  co_return b;
}

Task<uint8_t> StreamReader::peekByte() {
  co_await fill(1);
  co_return *data();
}

Task<uint16_t> StreamReader::readU16() {
  co_await fill(2);
  uint16_t v = static_cast<uint16_t>((data()[0] << 8) | data()[1]);
  consume(2);
  co_return v;
}

Task<std::string> StreamReader::readUntil(std::string_view delim, std::size_t max) {
  std::size_t searched = 0;
  for (;;) {
    std::string_view view(reinterpret_cast<const char*>(data()), available());
    std::size_t from = searched >= delim.size() ? searched - delim.size() + 1 : 0;
    auto at = view.find(delim, from);
    if (at != std::string_view::npos) {
      std::string out(view.substr(0, at + delim.size()));
      consume(at + delim.size());
      co_return out;
    }
    searched = view.size();
    if (view.size() >= max) throw std::runtime_error("header too long");
    bool more = co_await readMore();
    if (!more) throwEof();
  }
}

Task<std::string> StreamReader::readSome() {
  if (available() == 0) {
    bool more = co_await readMore();
    if (!more) co_return std::string();
  }
  co_return takeBuffered();
}

std::string StreamReader::takeBuffered() {
  std::string out(reinterpret_cast<const char*>(data()), available());
  pos_ = end_ = 0;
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

Task<void> PrefixedStream::waitReadable() {
  if (pos_ < prefix_.size()) co_return;
  co_await inner_->waitReadable();
}

StreamPtr withPrefix(std::string prefix, StreamPtr inner) {
  if (prefix.empty()) return inner;
  return std::make_unique<PrefixedStream>(std::move(prefix), std::move(inner));
}

}  // namespace engine::adapter
