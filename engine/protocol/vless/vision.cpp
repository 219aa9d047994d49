#include "engine/protocol/vless/vision.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/crypto/hash.h"
#include "engine/protocol/vless/vless_outbound.h"

namespace engine::protocol::vless {

namespace vision {

namespace {

constexpr std::string_view kVisionFlowOnWire = "xtls-rprx-vision";

uint32_t visionRandomBelow(uint32_t bound) {
  uint32_t r = 0;
  crypto::randomBytes(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
  return r % bound;
}

}  // namespace

crypto::Bytes requestAddons() {
  // Field 1 (the flow), length-delimited: tag, length, the name.
  crypto::Bytes out(2 + kVisionFlowOnWire.size());
  out[0] = 0x0a;
  out[1] = uint8_t(kVisionFlowOnWire.size());
  std::copy(kVisionFlowOnWire.begin(), kVisionFlowOnWire.end(), out.begin() + 2);
  return out;
}

std::size_t paddingLength(std::size_t contentLength, bool longPadding) {
  if (longPadding && contentLength < 900) return visionRandomBelow(500) + 900 - contentLength;
  return visionRandomBelow(256);
}

void appendFrame(crypto::Bytes& out, std::span<const uint8_t> uuid, uint8_t command,
                 std::span<const uint8_t> content, std::size_t paddingLength) {
  if (content.size() > 0xFFFF || paddingLength > 0xFFFF) {
    throw std::invalid_argument("vless vision: frame too large");
  }
  out.insert(out.end(), uuid.begin(), uuid.end());
  out.push_back(command);
  out.push_back(uint8_t(content.size() >> 8));
  out.push_back(uint8_t(content.size()));
  out.push_back(uint8_t(paddingLength >> 8));
  out.push_back(uint8_t(paddingLength));
  out.insert(out.end(), content.begin(), content.end());
  out.resize(out.size() + paddingLength, 0);
}

void TrafficFilter::observe(std::span<const uint8_t> p) {
  if (packetsLeft <= 0) return;
  --packetsLeft;
  if (p.size() < 6 || p[0] != 0x16 || p[1] != 0x03) return;
  if (p[2] == 0x03 && p[5] == 0x02) {
    // A ServerHello: TLS 1.2 or 1.3; nothing later changes what the flow does.
    isTls = isTls12OrAbove = true;
    packetsLeft = 0;
  } else if (p[5] == 0x01) {
    isTls = true;
  }
}

std::size_t RecordWalker::applicationDataStart(std::span<const uint8_t> data) {
  std::size_t at = 0;
  while (!done_ && at < data.size()) {
    if (bodyLeft_ > 0) {
      std::size_t n = std::min(bodyLeft_, data.size() - at);
      bodyLeft_ -= n;
      at += n;
      continue;
    }
    const std::size_t start = at;
    const bool begunBefore = have_ > 0;
    std::size_t n = std::min(header_.size() - have_, data.size() - at);
    std::memcpy(header_.data() + have_, data.data() + at, n);
    have_ += n;
    at += n;
    if (have_ < header_.size()) break;
    have_ = 0;
    // Record types 20..23 (change_cipher_spec .. application_data), versions 3.x.
    if (header_[0] < 20 || header_[0] > 23 || header_[1] != 3) {
      done_ = true;
      break;
    }
    if (header_[0] == 23) {
      done_ = true;
      return begunBefore ? 0 : start;
    }
    bodyLeft_ = std::size_t(header_[3]) << 8 | header_[4];
  }
  return kNone;
}

std::size_t Unpadder::feed(std::span<const uint8_t> in, crypto::Bytes& out) {
  std::size_t at = 0;
  while (at < in.size()) {
    switch (state_) {
      case State::kUserId: {
        std::size_t n = std::min(in.size() - at, uuid_.size() - have_);
        if (std::memcmp(in.data() + at, uuid_.data() + have_, n) != 0) {
          if (have_ > 0) {
            throw std::runtime_error("vless vision: the first frame does not carry the user id");
          }
          state_ = State::kUnpadded;
          return at;
        }
        have_ += n;
        at += n;
        if (have_ == uuid_.size()) {
          state_ = State::kHeader;
          have_ = 0;
        }
        break;
      }
      case State::kHeader: {
        std::size_t n = std::min(in.size() - at, header_.size() - have_);
        std::memcpy(header_.data() + have_, in.data() + at, n);
        have_ += n;
        at += n;
        if (have_ < header_.size()) break;
        have_ = 0;
        if (header_[0] > kDirect) {
          throw std::runtime_error("vless vision: unknown padding command " +
                                   std::to_string(header_[0]));
        }
        contentLeft_ = std::size_t(header_[1]) << 8 | header_[2];
        paddingLeft_ = std::size_t(header_[3]) << 8 | header_[4];
        state_ = State::kContent;
        break;
      }
      case State::kContent: {
        std::size_t n = std::min(in.size() - at, contentLeft_);
        out.insert(out.end(), in.begin() + std::ptrdiff_t(at), in.begin() + std::ptrdiff_t(at + n));
        contentLeft_ -= n;
        at += n;
        if (contentLeft_ == 0) state_ = State::kPadding;
        break;
      }
      case State::kPadding: {
        std::size_t n = std::min(in.size() - at, paddingLeft_);
        paddingLeft_ -= n;
        at += n;
        break;
      }
      case State::kEnded:
      case State::kDirect:
      case State::kUnpadded:
        return at;
    }
    // A frame without content or padding ends here too, even at the end of `in`.
    if (state_ == State::kContent && contentLeft_ == 0) state_ = State::kPadding;
    if (state_ == State::kPadding && paddingLeft_ == 0) {
      state_ = header_[0] == kContinue ? State::kHeader
               : header_[0] == kEnd    ? State::kEnded
                                       : State::kDirect;
    }
  }
  return at;
}

bool Unpadder::midFrame() const {
  switch (state_) {
    case State::kUserId:
    case State::kHeader:
      return have_ > 0;
    case State::kContent:
    case State::kPadding:
      return true;
    default:
      return false;
  }
}

}  // namespace vision

VisionStream::VisionStream(std::unique_ptr<VlessStream> vless, transport::RawHandoff* handoff,
                           crypto::Bytes uuid, std::string name)
    : vless_(std::move(vless)),
      handoff_(handoff),
      uuid_(uuid),
      name_(std::move(name)),
      unpadder_(std::move(uuid)),
      in_(16 * 1024) {}

VisionStream::~VisionStream() = default;

boost::asio::any_io_executor VisionStream::executor() { return vless_->executor(); }

void VisionStream::close() noexcept { vless_->close(); }

adapter::Task<std::size_t> VisionStream::readSome(boost::asio::mutable_buffer buf) {
  for (;;) {
    if (readyAt_ < ready_.size()) {
      std::size_t n = std::min(buf.size(), ready_.size() - readyAt_);
      std::memcpy(buf.data(), ready_.data() + readyAt_, n);
      readyAt_ += n;
      if (readyAt_ == ready_.size()) {
        ready_.clear();
        readyAt_ = 0;
      }
      co_return n;
    }
    if (readMode_ == ReadMode::kOuter) co_return co_await vless_->readSome(buf);
    if (readMode_ == ReadMode::kDirect) co_return co_await handoff_->below().readSome(buf);
    // A server refuses a user id (or flow) it does not know by closing the connection, which
    // may come as a reset when it left the request unread.
    const std::string refused =
        name_ + ": the server closed the connection without a response (a wrong uuid or flow?)";
    bool opened = false;
    try {
      opened = co_await vless_->readResponseHeader();
    } catch (const boost::system::system_error& e) {
      throw std::runtime_error(refused + ": " + e.code().message());
    }
    if (!opened) throw std::runtime_error(refused);
    std::size_t n = co_await vless_->readSome(boost::asio::buffer(in_));
    if (n == 0) {
      if (unpadder_.midFrame()) {
        throw std::runtime_error(name_ + ": the server's stream ended inside a padded frame");
      }
      co_return 0;
    }
    std::span<const uint8_t> in(in_.data(), n);
    std::size_t before = ready_.size();
    std::size_t used = unpadder_.feed(in, ready_);
    filter_.observe(std::span(ready_).subspan(before));
    const auto state = unpadder_.state();
    if (state == vision::Unpadder::State::kEnded || state == vision::Unpadder::State::kUnpadded) {
      ready_.insert(ready_.end(), in.begin() + std::ptrdiff_t(used), in.end());
      readMode_ = ReadMode::kOuter;
    } else if (state == vision::Unpadder::State::kDirect) {
      if (!handoff_) {
        throw std::runtime_error(name_ + ": the server asked for direct copy without TLS below");
      }
      // What came through the outer session after the frame keeps its place in front of the
      // raw bytes.
      ready_.insert(ready_.end(), in.begin() + std::ptrdiff_t(used), in.end());
      auto& reader = vless_->reader();
      ready_.insert(ready_.end(), reader.data(), reader.data() + reader.available());
      reader.consume(reader.available());
      auto unread = handoff_->takeUnread();
      ready_.insert(ready_.end(), unread.plaintext.begin(), unread.plaintext.end());
      ready_.insert(ready_.end(), unread.raw.begin(), unread.raw.end());
      readMode_ = ReadMode::kDirect;
    }
  }
}

adapter::Task<void> VisionStream::writeAll(boost::asio::const_buffer buf) {
  std::span<const uint8_t> data(static_cast<const uint8_t*>(buf.data()), buf.size());
  if (!writePadding_ || data.empty()) {
    co_await vless_->writeAll(buf);
    co_return;
  }
  filter_.observe(data);
  // The padding ends where the inner TLS application data starts (the handshake before it
  // stays padded), or now for traffic that has not shown itself to be TLS 1.2 or later.
  constexpr std::size_t kNone = vision::RecordWalker::kNone;
  std::size_t endAt = records_.applicationDataStart(data);
  if (!filter_.isTls) endAt = kNone;
  if (endAt == kNone && !filter_.isTls12OrAbove && filter_.packetsLeft <= 1) endAt = 0;
  out_.clear();
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t limit = endAt != kNone && at < endAt ? endAt : data.size();
    auto chunk = data.subspan(at, std::min(vision::kMaxContent, limit - at));
    std::span<const uint8_t> id;
    if (!userIdSent_) id = uuid_;
    userIdSent_ = true;
    const bool end = at == endAt;
    at += chunk.size();
    if (end) {
      // The frame that ends the padding takes the first piece; the rest follows raw.
      vision::appendFrame(out_, id, vision::kEnd, chunk,
                          vision::paddingLength(chunk.size(), false));
      out_.insert(out_.end(), data.begin() + std::ptrdiff_t(at), data.end());
      writePadding_ = false;
      break;
    }
    vision::appendFrame(out_, id, vision::kContinue, chunk,
                        vision::paddingLength(chunk.size(), filter_.isTls));
  }
  co_await vless_->writeAll(boost::asio::buffer(out_));
}

adapter::Task<void> VisionStream::shutdownWrite() { co_await vless_->shutdownWrite(); }

}  // namespace engine::protocol::vless
