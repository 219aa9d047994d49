#include "engine/protocol/shadowtls/handshake_tap.h"

#include <algorithm>
#include <cstring>

namespace engine::protocol::shadowtls {

adapter::Task<std::size_t> HandshakeTap::readSome(boost::asio::mutable_buffer buf) {
  if (outAt_ == out_.size()) {
    auto record = co_await records_.next();
    if (!record) co_return 0;
    const std::span<uint8_t> body = watch_(*record);
    out_.assign(record->begin(), record->begin() + kHeader);
    out_[3] = uint8_t(body.size() >> 8);
    out_[4] = uint8_t(body.size());
    out_.insert(out_.end(), body.begin(), body.end());
    outAt_ = 0;
  }
  const std::size_t n = std::min(buf.size(), out_.size() - outAt_);
  std::memcpy(buf.data(), out_.data() + outAt_, n);
  outAt_ += n;
  co_return n;
}

}  // namespace engine::protocol::shadowtls
