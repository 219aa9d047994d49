#include "engine/protocol/shadowsocks/mux_cool_stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace engine::protocol::shadowsocks {

namespace {

constexpr uint16_t kSessionId = 1;
enum MuxStatus : uint8_t { kMuxNew = 1, kMuxKeep = 2, kMuxEnd = 3, kMuxKeepAlive = 4 };
constexpr uint8_t kMuxHasData = 0x01;
constexpr uint8_t kMuxNetworkTcp = 1;
constexpr std::size_t kMuxMaxData = 0xFFFF;

void putMuxU16(std::vector<uint8_t>& out, std::size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// The target in the framing's own address form: port first, then type 1 IPv4, 2 domain, 3 IPv6.
void putMuxTarget(std::vector<uint8_t>& out, const adapter::Socksaddr& t) {
  out.push_back(kMuxNetworkTcp);
  putMuxU16(out, t.port);
  if (t.isDomain()) {
    out.push_back(2);
    out.push_back(uint8_t(t.domain.size()));
    out.insert(out.end(), t.domain.begin(), t.domain.end());
  } else if (t.addr.is_v4()) {
    out.push_back(1);
    auto b = t.addr.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(3);
    auto b = t.addr.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
}

}  // namespace

MuxCoolStream::MuxCoolStream(adapter::StreamPtr inner, adapter::Socksaddr target)
    : inner_(std::move(inner)), target_(std::move(target)) {}

adapter::Task<void> MuxCoolStream::writeAll(boost::asio::const_buffer buf) {
  const auto* p = static_cast<const uint8_t*>(buf.data());
  std::size_t n = buf.size();
  wbuf_.clear();
  do {
    std::size_t take = std::min(n, kMuxMaxData);
    std::vector<uint8_t> meta;
    putMuxU16(meta, kSessionId);
    meta.push_back(opened_ ? kMuxKeep : kMuxNew);
    meta.push_back(take > 0 ? kMuxHasData : 0);
    if (!opened_) putMuxTarget(meta, target_);
    opened_ = true;
    putMuxU16(wbuf_, meta.size());
    wbuf_.insert(wbuf_.end(), meta.begin(), meta.end());
    if (take > 0) {
      putMuxU16(wbuf_, take);
      wbuf_.insert(wbuf_.end(), p, p + take);
    }
    p += take;
    n -= take;
  } while (n > 0);
  co_await inner_->writeAll(boost::asio::buffer(wbuf_));
}

adapter::Task<std::size_t> MuxCoolStream::readSome(boost::asio::mutable_buffer buf) {
  while (pending_ == 0) {
    if (ended_) co_return 0;
    bool more = co_await reader_.fill(2, true);
    if (!more) co_return 0;
    std::size_t metaLen = std::size_t(reader_.data()[0]) << 8 | reader_.data()[1];
    if (metaLen < 4) throw std::runtime_error("v2ray-plugin: malformed frame");
    co_await reader_.fill(2 + metaLen);
    const uint8_t* m = reader_.data() + 2;
    const uint16_t id = uint16_t(m[0] << 8 | m[1]);
    const uint8_t status = m[2], option = m[3];
    reader_.consume(2 + metaLen);
    std::size_t dataLen = 0;
    if (option & kMuxHasData) {
      co_await reader_.fill(2);
      dataLen = std::size_t(reader_.data()[0]) << 8 | reader_.data()[1];
      reader_.consume(2);
    }
    const bool ours = id == kSessionId && (status == kMuxNew || status == kMuxKeep);
    if (status == kMuxEnd && id == kSessionId) ended_ = true;
    if (ours) {
      pending_ = dataLen;
    } else {
      // Keep-alives and frames of other sessions carry nothing for this stream.
      while (dataLen > 0) {
        co_await reader_.fill(1);
        std::size_t skip = std::min(dataLen, reader_.available());
        reader_.consume(skip);
        dataLen -= skip;
      }
    }
  }
  co_await reader_.fill(1);
  std::size_t n = std::min({pending_, buf.size(), reader_.available()});
  std::memcpy(buf.data(), reader_.data(), n);
  reader_.consume(n);
  pending_ -= n;
  co_return n;
}

}  // namespace engine::protocol::shadowsocks
