#include "engine/protocol/trojan/trojan_outbound.h"

#include <cstring>
#include <stdexcept>

#include "engine/wire/socksaddr_wire.h"
#include "engine/crypto/hash.h"

namespace engine::protocol::trojan {

namespace {
constexpr uint8_t kConnect = 1, kUdpAssociate = 3;
}

TrojanOutbound::TrojanOutbound(std::string tag, TrojanSettings settings, adapter::DialerPtr detour)
    : ServerOutbound(std::move(tag), "trojan", settings.server, settings.tls, settings.transport,
                     settings.network, std::move(detour)),
      settings_(std::move(settings)) {
  if (settings_.password.empty()) throw std::invalid_argument("trojan password is empty");
  passwordHex_ = crypto::toHex(crypto::sha224(crypto::asBytes(settings_.password)));
}

adapter::Task<adapter::StreamPtr> TrojanOutbound::open(uint8_t command,
                                                       const adapter::Socksaddr& destination,
                                                       const adapter::Metadata& metadata) {
  auto stream = co_await dialServer(metadata);
  std::vector<uint8_t> header(passwordHex_.begin(), passwordHex_.end());
  header.insert(header.end(), {'\r', '\n', command});
  adapter::appendSocksaddr(header, destination);
  header.insert(header.end(), {'\r', '\n'});
  co_await stream->writeAll(boost::asio::buffer(header));
  co_return stream;
}

adapter::Task<adapter::StreamPtr> TrojanOutbound::dialTcp(const adapter::Socksaddr& destination,
                                                          const adapter::Metadata& metadata) {
  auto result = co_await open(kConnect, destination, metadata);
  co_return result;
}

adapter::Task<adapter::PacketConnPtr> TrojanOutbound::listenPacket(
    const adapter::Socksaddr& destination, const adapter::Metadata& metadata) {
  auto stream = co_await open(kUdpAssociate, destination, metadata);
  co_return std::make_unique<TrojanPacketConn>(std::move(stream));
}

TrojanPacketConn::TrojanPacketConn(adapter::StreamPtr stream) : stream_(std::move(stream)) {}

adapter::Task<void> TrojanPacketConn::writeTo(boost::asio::const_buffer buf,
                                              const adapter::Socksaddr& to) {
  if (buf.size() > 0xFFFF) throw std::runtime_error("trojan: datagram too large");
  wbuf_.clear();
  adapter::appendSocksaddr(wbuf_, to);
  wbuf_.insert(wbuf_.end(), {uint8_t(buf.size() >> 8), uint8_t(buf.size()), '\r', '\n'});
  const auto* p = static_cast<const uint8_t*>(buf.data());
  wbuf_.insert(wbuf_.end(), p, p + buf.size());
  co_await stream_->writeAll(boost::asio::buffer(wbuf_));
}

adapter::Task<std::size_t> TrojanPacketConn::readFrom(boost::asio::mutable_buffer buf,
                                                      adapter::Socksaddr& from) {
  // Address, length, CRLF, payload.
  bool more = co_await reader_.fill(1, true);
  if (!more) {
    throw boost::system::system_error(boost::asio::error::eof);
  }
  try {
    from = co_await adapter::readSocksaddr(reader_);
  } catch (const boost::system::system_error&) {
    throw;
  } catch (const std::runtime_error&) {
    throw std::runtime_error("trojan: malformed UDP packet from the server");
  }
  co_await reader_.fill(4);
  std::size_t len = std::size_t(reader_.data()[0]) << 8 | reader_.data()[1];
  reader_.consume(4);
  co_await reader_.fill(len);
  std::size_t n = std::min(len, buf.size());
  std::memcpy(buf.data(), reader_.data(), n);
  reader_.consume(len);
  co_return n;
}

}  // namespace engine::protocol::trojan
