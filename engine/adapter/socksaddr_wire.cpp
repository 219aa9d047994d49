#include "engine/adapter/socksaddr_wire.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <stdexcept>

namespace engine::adapter {

namespace {
constexpr uint8_t kIpv4 = 1, kDomain = 3, kIpv6 = 4;
}

std::size_t socksaddrWireLen(const Socksaddr& addr) {
  if (addr.hasAddr()) return addr.addr.is_v4() ? 7 : 19;
  return 4 + addr.domain.size();
}

void appendSocksaddr(std::vector<uint8_t>& out, const Socksaddr& addr) {
  if (addr.hasAddr() && addr.addr.is_v4()) {
    out.push_back(kIpv4);
    auto b = addr.addr.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else if (addr.hasAddr()) {
    out.push_back(kIpv6);
    auto b = addr.addr.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    if (addr.domain.size() > 255) throw std::invalid_argument("domain name longer than 255 bytes");
    out.push_back(kDomain);
    out.push_back(uint8_t(addr.domain.size()));
    out.insert(out.end(), addr.domain.begin(), addr.domain.end());
  }
  out.push_back(uint8_t(addr.port >> 8));
  out.push_back(uint8_t(addr.port));
}

void appendPortAddr(std::vector<uint8_t>& out, const Socksaddr& addr) {
  out.push_back(uint8_t(addr.port >> 8));
  out.push_back(uint8_t(addr.port));
  std::vector<uint8_t> socks;
  appendSocksaddr(socks, addr);
  // Same address bytes as the SOCKS form, with the type renumbered and the port moved ahead.
  socks[0] = socks[0] == kIpv4 ? 1 : socks[0] == kDomain ? 2 : 3;
  out.insert(out.end(), socks.begin(), socks.end() - 2);
}

std::optional<Socksaddr> parseSocksaddr(std::span<const uint8_t> in, std::size_t& consumed) {
  if (in.empty()) return std::nullopt;
  Socksaddr a;
  std::size_t pos = 1;
  switch (in[0]) {
    case kIpv4: {
      if (in.size() < 7) return std::nullopt;
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), in.data() + 1, 4);
      a.addr = boost::asio::ip::address_v4(b);
      pos += 4;
      break;
    }
    case kIpv6: {
      if (in.size() < 19) return std::nullopt;
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), in.data() + 1, 16);
      a.addr = boost::asio::ip::address_v6(b);
      pos += 16;
      break;
    }
    case kDomain: {
      if (in.size() < 2) return std::nullopt;
      std::size_t n = in[1];
      if (n == 0 || in.size() < 4 + n) return std::nullopt;
      a.domain.assign(reinterpret_cast<const char*>(in.data() + 2), n);
      pos += 1 + n;
      break;
    }
    default:
      return std::nullopt;
  }
  if (in.size() < pos + 2) return std::nullopt;
  a.port = uint16_t(in[pos] << 8 | in[pos + 1]);
  consumed = pos + 2;
  return a;
}

Task<void> readFull(Stream& stream, boost::asio::mutable_buffer buf) {
  auto* p = static_cast<uint8_t*>(buf.data());
  std::size_t got = 0;
  while (got < buf.size()) {
    std::size_t n = co_await stream.readSome(boost::asio::buffer(p + got, buf.size() - got));
    if (n == 0) throw boost::system::system_error(boost::asio::error::eof);
    got += n;
  }
}

}  // namespace engine::adapter
