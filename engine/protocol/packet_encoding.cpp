#include "engine/protocol/packet_encoding.h"

#include <cstring>
#include <stdexcept>

#include "engine/wire/socksaddr_wire.h"
#include "engine/crypto/hash.h"

namespace engine::protocol {

namespace {

constexpr uint8_t kStatusNew = 1, kStatusKeep = 2, kStatusEnd = 3;
constexpr uint8_t kOptionData = 1;
constexpr uint8_t kNetworkUdp = 2;

[[noreturn]] void endOfStream() { throw boost::system::system_error(boost::asio::error::eof); }

}  // namespace

PacketEncoding packetEncodingByName(const std::string& name) {
  if (name.empty()) return PacketEncoding::kNone;
  if (name == "packetaddr") return PacketEncoding::kPacketAddr;
  if (name == "xudp") return PacketEncoding::kXudp;
  throw std::invalid_argument("packet_encoding \"" + name + "\" is not supported by this engine");
}

adapter::Socksaddr packetAddrDestination() {
  adapter::Socksaddr a;
  a.domain = "sp.packet-addr.v2fly.arpa";
  a.port = 0;
  return a;
}

adapter::Task<std::size_t> PacketAddrConn::readFrom(boost::asio::mutable_buffer buf,
                                                    adapter::Socksaddr& from) {
  rbuf_.resize(buf.size() + 19);
  adapter::Socksaddr ignored;
  for (;;) {
    std::size_t n = co_await inner_->readFrom(boost::asio::buffer(rbuf_), ignored);
    std::size_t addrLen = n > 0 && rbuf_[0] == 1 ? 4 : n > 0 && rbuf_[0] == 2 ? 16 : 0;
    if (addrLen == 0 || n < 1 + addrLen + 2) continue;  // not a datagram of this encoding
    if (addrLen == 4) {
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), rbuf_.data() + 1, 4);
      from.addr = boost::asio::ip::address_v4(b);
    } else {
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), rbuf_.data() + 1, 16);
      from.addr = boost::asio::ip::address_v6(b);
    }
    from.domain.clear();
    from.port = uint16_t(rbuf_[1 + addrLen] << 8 | rbuf_[2 + addrLen]);
    std::size_t head = 3 + addrLen;
    std::size_t len = std::min(n - head, buf.size());
    std::memcpy(buf.data(), rbuf_.data() + head, len);
    co_return len;
  }
}

adapter::Task<void> PacketAddrConn::writeTo(boost::asio::const_buffer buf,
                                            const adapter::Socksaddr& to) {
  if (!to.hasAddr()) {
    throw std::runtime_error("packetaddr carries IP destinations only, not " + to.toString());
  }
  wbuf_.clear();
  if (to.addr.is_v4()) {
    auto b = to.addr.to_v4().to_bytes();
    wbuf_.push_back(1);
    wbuf_.insert(wbuf_.end(), b.begin(), b.end());
  } else {
    auto b = to.addr.to_v6().to_bytes();
    wbuf_.push_back(2);
    wbuf_.insert(wbuf_.end(), b.begin(), b.end());
  }
  wbuf_.push_back(uint8_t(to.port >> 8));
  wbuf_.push_back(uint8_t(to.port));
  const auto* p = static_cast<const uint8_t*>(buf.data());
  wbuf_.insert(wbuf_.end(), p, p + buf.size());
  co_await inner_->writeTo(boost::asio::buffer(wbuf_), packetAddrDestination());
}

XudpConn::XudpConn(adapter::StreamPtr stream)
    : stream_(std::move(stream)), reader_(*stream_, 70000) {
  crypto::randomBytes(globalId_);
}

adapter::Task<void> XudpConn::writeTo(boost::asio::const_buffer buf, const adapter::Socksaddr& to) {
  if (buf.size() > 0xFFFF) throw std::runtime_error("xudp: datagram too large");
  wbuf_.assign(2, 0);
  wbuf_.insert(wbuf_.end(), {0, 0, opened_ ? kStatusKeep : kStatusNew, kOptionData, kNetworkUdp});
  adapter::appendPortAddr(wbuf_, to);
  if (!opened_) wbuf_.insert(wbuf_.end(), globalId_, globalId_ + 8);
  std::size_t meta = wbuf_.size() - 2;
  wbuf_[0] = uint8_t(meta >> 8);
  wbuf_[1] = uint8_t(meta);
  wbuf_.push_back(uint8_t(buf.size() >> 8));
  wbuf_.push_back(uint8_t(buf.size()));
  const auto* p = static_cast<const uint8_t*>(buf.data());
  wbuf_.insert(wbuf_.end(), p, p + buf.size());
  opened_ = true;
  lastTo_ = to;
  co_await stream_->writeAll(boost::asio::buffer(wbuf_));
}

// Frames without data (keep-alives) and for other sessions are skipped; End ends the stream.
adapter::Task<std::size_t> XudpConn::readFrom(boost::asio::mutable_buffer buf,
                                              adapter::Socksaddr& from) {
  for (;;) {
    if (!co_await reader_.fill(2, true)) endOfStream();
    std::size_t meta = std::size_t(reader_.data()[0]) << 8 | reader_.data()[1];
    if (meta < 4) throw std::runtime_error("xudp: frame metadata too short");
    co_await reader_.fill(2 + meta);
    const uint8_t* m = reader_.data() + 2;
    uint16_t session = uint16_t(m[0] << 8 | m[1]);
    uint8_t status = m[2], option = m[3];
    std::optional<adapter::Socksaddr> addr;
    if (meta > 5 && m[4] == kNetworkUdp) {
      std::size_t used = 0;
      addr = adapter::parsePortAddr(std::span(m + 5, meta - 5), used);
    }
    reader_.consume(2 + meta);
    if (status == kStatusEnd && session == 0) endOfStream();
    if (!(option & kOptionData)) continue;
    co_await reader_.fill(2);
    std::size_t len = std::size_t(reader_.data()[0]) << 8 | reader_.data()[1];
    reader_.consume(2);
    co_await reader_.fill(len);
    if (session != 0 || (status != kStatusKeep && status != kStatusNew)) {
      reader_.consume(len);
      continue;
    }
    std::size_t n = std::min(len, buf.size());
    std::memcpy(buf.data(), reader_.data(), n);
    reader_.consume(len);
    from = addr ? *addr : lastTo_;
    co_return n;
  }
}

}  // namespace engine::protocol
