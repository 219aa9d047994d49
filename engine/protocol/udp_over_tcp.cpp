#include "engine/protocol/udp_over_tcp.h"

#include <cstring>
#include <stdexcept>

#include "engine/wire/socksaddr_wire.h"

namespace engine::protocol::uot {

namespace {

enum V1Type : uint8_t { kV1Ipv4 = 0, kV1Ipv6 = 1, kV1Domain = 2 };

void appendV1Address(std::vector<uint8_t>& out, const adapter::Socksaddr& a) {
  if (a.isDomain()) {
    if (a.domain.size() > 255) throw std::runtime_error("udp over tcp: domain too long");
    out.push_back(kV1Domain);
    out.push_back(uint8_t(a.domain.size()));
    out.insert(out.end(), a.domain.begin(), a.domain.end());
  } else if (a.addr.is_v4()) {
    out.push_back(kV1Ipv4);
    auto b = a.addr.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(kV1Ipv6);
    auto b = a.addr.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(uint8_t(a.port >> 8));
  out.push_back(uint8_t(a.port));
}

}  // namespace

adapter::Socksaddr magicDestination(int version) {
  return adapter::Socksaddr::fromHostPort(
      version == 1 ? "sp.udp-over-tcp.arpa" : "sp.v2.udp-over-tcp.arpa", 0);
}

PacketConn::PacketConn(adapter::StreamPtr stream, adapter::Socksaddr destination, int version)
    : stream_(std::move(stream)), destination_(std::move(destination)), version_(version) {}

adapter::Task<void> PacketConn::start() {
  if (version_ == 1) co_return;
  std::vector<uint8_t> request{1};  // the connect form
  adapter::appendSocksaddr(request, destination_);
  co_await stream_->writeAll(boost::asio::buffer(request));
}

adapter::Task<void> PacketConn::writeTo(boost::asio::const_buffer buf,
                                        const adapter::Socksaddr& to) {
  if (buf.size() > 0xFFFF) throw std::runtime_error("udp over tcp: datagram too large");
  wbuf_.clear();
  if (version_ == 1) appendV1Address(wbuf_, to);
  wbuf_.insert(wbuf_.end(), {uint8_t(buf.size() >> 8), uint8_t(buf.size())});
  const auto* p = static_cast<const uint8_t*>(buf.data());
  wbuf_.insert(wbuf_.end(), p, p + buf.size());
  co_await stream_->writeAll(boost::asio::buffer(wbuf_));
}

adapter::Task<std::size_t> PacketConn::readFrom(boost::asio::mutable_buffer buf,
                                                adapter::Socksaddr& from) {
  bool more = co_await reader_.fill(version_ == 1 ? 1 : 2, true);
  if (!more) throw boost::system::system_error(boost::asio::error::eof);
  from = destination_;
  if (version_ == 1) {
    const uint8_t type = co_await reader_.readByte();
    std::string host;
    if (type == kV1Ipv4) {
      boost::asio::ip::address_v4::bytes_type b;
      co_await reader_.readExact(b.data(), b.size());
      from = adapter::Socksaddr{{}, boost::asio::ip::address_v4(b), 0};
    } else if (type == kV1Ipv6) {
      boost::asio::ip::address_v6::bytes_type b;
      co_await reader_.readExact(b.data(), b.size());
      from = adapter::Socksaddr{{}, boost::asio::ip::address_v6(b), 0};
    } else if (type == kV1Domain) {
      host.resize(co_await reader_.readByte());
      co_await reader_.readExact(host.data(), host.size());
      from = adapter::Socksaddr{host, {}, 0};
    } else {
      throw std::runtime_error("udp over tcp: unknown address type " + std::to_string(type));
    }
    from.port = co_await reader_.readU16();
    co_await reader_.fill(2);
  }
  std::size_t len = std::size_t(reader_.data()[0]) << 8 | reader_.data()[1];
  reader_.consume(2);
  co_await reader_.fill(len);
  std::size_t n = std::min(len, buf.size());
  std::memcpy(buf.data(), reader_.data(), n);
  reader_.consume(len);
  co_return n;
}

}  // namespace engine::protocol::uot
