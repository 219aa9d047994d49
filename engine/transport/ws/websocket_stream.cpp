#include "engine/transport/ws/websocket_stream.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <stdexcept>

#include "base/base64.h"
#include "engine/crypto/hash.h"
#include "engine/transport/httpupgrade/http_upgrade_stream.h"

namespace engine::transport {

namespace asio = boost::asio;

namespace {

constexpr uint8_t kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;
constexpr const char* kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

void maskBytes(uint8_t* p, std::size_t n, const uint8_t mask[4], std::size_t offset) {
  for (std::size_t i = 0; i < n; ++i) p[i] ^= mask[(offset + i) & 3];
}

}  // namespace

WebSocketStream::WebSocketStream(adapter::StreamPtr inner, TransportSettings settings,
                                 std::string host)
    : inner_(std::move(inner)),
      settings_(std::move(settings)),
      host_(std::move(host)),
      opened_(inner_->executor()) {
  opened_.expires_at(asio::steady_timer::time_point::max());
}

adapter::Task<std::unique_ptr<WebSocketStream>> WebSocketStream::connect(adapter::StreamPtr inner,
                                                                         TransportSettings settings,
                                                                         std::string host) {
  std::unique_ptr<WebSocketStream> s(
      new WebSocketStream(std::move(inner), std::move(settings), std::move(host)));
  if (s->settings_.maxEarlyData == 0) co_await s->handshake({});
  co_return s;
}

adapter::Task<void> WebSocketStream::handshake(std::span<const uint8_t> earlyData) {
  try {
    uint8_t keyBytes[16];
    crypto::randomBytes(keyBytes);
    std::string key = base::base64Encode(keyBytes);
    std::vector<std::pair<std::string, std::string>> extra{{"Sec-WebSocket-Key", key},
                                                           {"Sec-WebSocket-Version", "13"}};
    std::string path = settings_.path;
    if (!earlyData.empty()) {
      std::string ed = base::base64Encode(earlyData, base::Base64Form::kUrlSafeNoPadding);
      if (settings_.earlyDataHeaderName.empty()) {
        path += ed;
      } else {
        extra.emplace_back(settings_.earlyDataHeaderName, ed);
      }
    }
    auto req = upgradeRequest(settings_, host_, path, "websocket", std::move(extra));
    // Frames that arrive with the response head stay in reader_ for readSome.
    auto resp = co_await exchangeUpgrade(*inner_, reader_, req, "websocket");
    std::string expect = base::base64Encode(crypto::sha1(crypto::asBytes(key + kGuid)));
    const std::string* accept = resp.head.field("Sec-WebSocket-Accept");
    if (!accept || *accept != expect) {
      throw std::runtime_error("websocket: the server's Sec-WebSocket-Accept is wrong");
    }
    state_ = State::kOpen;
  } catch (...) {
    state_ = State::kFailed;
    opened_.cancel();
    throw;
  }
  opened_.cancel();
}

adapter::Task<void> WebSocketStream::writeFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  wbuf_.clear();
  wbuf_.push_back(uint8_t(0x80 | opcode));
  std::size_t n = payload.size();
  if (n < 126) {
    wbuf_.push_back(uint8_t(0x80 | n));
  } else if (n <= 0xFFFF) {
    wbuf_.insert(wbuf_.end(), {uint8_t(0x80 | 126), uint8_t(n >> 8), uint8_t(n)});
  } else {
    wbuf_.push_back(uint8_t(0x80 | 127));
    for (int i = 7; i >= 0; --i) wbuf_.push_back(uint8_t(uint64_t(n) >> (8 * i)));
  }
  uint8_t mask[4];
  crypto::randomBytes(mask);
  wbuf_.insert(wbuf_.end(), mask, mask + 4);
  std::size_t at = wbuf_.size();
  wbuf_.insert(wbuf_.end(), payload.begin(), payload.end());
  maskBytes(wbuf_.data() + at, n, mask, 0);
  writing_ = true;
  try {
    co_await inner_->writeAll(asio::buffer(wbuf_));
  } catch (...) {
    writing_ = false;
    throw;
  }
  writing_ = false;
}

adapter::Task<void> WebSocketStream::writeAll(asio::const_buffer buf) {
  auto data = std::span(static_cast<const uint8_t*>(buf.data()), buf.size());
  if (state_ == State::kPending) {
    std::size_t early = std::min<std::size_t>(data.size(), settings_.maxEarlyData);
    co_await handshake(data.first(early));
    data = data.subspan(early);
  }
  if (state_ != State::kOpen) throw std::runtime_error("websocket: the handshake failed");
  if (!data.empty()) co_await writeFrame(kBinary, data);
}

adapter::Task<std::size_t> WebSocketStream::readSome(asio::mutable_buffer buf) {
  if (state_ == State::kPending) {
    boost::system::error_code ec;
    co_await opened_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (state_ != State::kOpen) throw std::runtime_error("websocket: the handshake failed");
  while (framePayloadLeft_ == 0) {
    if (closed_) co_return 0;
    bool more = co_await reader_.fill(2, true);
    if (!more) co_return 0;
    uint8_t b0 = reader_.data()[0], b1 = reader_.data()[1];
    std::size_t headLen = 2 +
                          ((b1 & 0x7F) == 126   ? 2
                           : (b1 & 0x7F) == 127 ? 8
                                                : 0) +
                          ((b1 & 0x80) ? 4 : 0);
    co_await reader_.fill(headLen);
    const uint8_t* h = reader_.data();
    uint64_t len = b1 & 0x7F;
    std::size_t pos = 2;
    if (len == 126) {
      len = uint64_t(h[2]) << 8 | h[3];
      pos = 4;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | h[2 + i];
      pos = 10;
    }
    frameMasked_ = b1 & 0x80;
    if (frameMasked_) std::memcpy(frameMask_, h + pos, 4);
    reader_.consume(headLen);
    uint8_t opcode = b0 & 0x0F;
    if (opcode == kBinary || opcode == kText || opcode == kContinuation) {
      framePayloadLeft_ = std::size_t(len);
      maskPos_ = 0;
      continue;
    }
    // Control frames are short (at most 125 bytes) and read whole.
    if (len > 125) throw std::runtime_error("websocket: oversized control frame");
    co_await reader_.fill(std::size_t(len));
    std::vector<uint8_t> body(reader_.data(), reader_.data() + len);
    reader_.consume(std::size_t(len));
    if (frameMasked_) maskBytes(body.data(), body.size(), frameMask_, 0);
    if (opcode == kClose) {
      closed_ = true;
      co_return 0;
    }
    if (opcode == kPing && !writing_) co_await writeFrame(kPong, body);
    (void)kPong;
  }
  if (reader_.available() == 0) co_await reader_.fill(1);
  std::size_t n = std::min({buf.size(), framePayloadLeft_, reader_.available()});
  std::memcpy(buf.data(), reader_.data(), n);
  if (frameMasked_) maskBytes(static_cast<uint8_t*>(buf.data()), n, frameMask_, maskPos_);
  maskPos_ += n;
  reader_.consume(n);
  framePayloadLeft_ -= n;
  co_return n;
}

void WebSocketStream::close() noexcept {
  opened_.cancel();
  inner_->close();
}

}  // namespace engine::transport
