#include "engine/protocol/udp_over_tcp.h"

#include <cstring>
#include <stdexcept>

#include "engine/adapter/socksaddr_wire.h"

namespace engine::protocol::uot {

adapter::Socksaddr magicDestination() {
  return adapter::Socksaddr::fromHostPort("sp.v2.udp-over-tcp.arpa", 0);
}

PacketConn::PacketConn(adapter::StreamPtr stream, adapter::Socksaddr destination)
    : stream_(std::move(stream)), destination_(std::move(destination)) {}

adapter::Task<void> PacketConn::start() {
  std::vector<uint8_t> request{1};  // the connect form
  adapter::appendSocksaddr(request, destination_);
  co_await stream_->writeAll(boost::asio::buffer(request));
}

adapter::Task<void> PacketConn::writeTo(boost::asio::const_buffer buf, const adapter::Socksaddr&) {
  if (buf.size() > 0xFFFF) throw std::invalid_argument("udp over tcp: datagram too large");
  wbuf_.assign({uint8_t(buf.size() >> 8), uint8_t(buf.size())});
  const auto* p = static_cast<const uint8_t*>(buf.data());
  wbuf_.insert(wbuf_.end(), p, p + buf.size());
  co_await stream_->writeAll(boost::asio::buffer(wbuf_));
}

adapter::Task<std::size_t> PacketConn::readFrom(boost::asio::mutable_buffer buf,
                                                adapter::Socksaddr& from) {
  bool more = co_await reader_.fill(2, true);
  if (!more) throw boost::system::system_error(boost::asio::error::eof);
  std::size_t len = std::size_t(reader_.data()[0]) << 8 | reader_.data()[1];
  reader_.consume(2);
  co_await reader_.fill(len);
  std::size_t n = std::min(len, buf.size());
  std::memcpy(buf.data(), reader_.data(), n);
  reader_.consume(len);
  from = destination_;
  co_return n;
}

}  // namespace engine::protocol::uot
