#include "engine/adapter/coro_warnings.h"
#include "engine/protocol/socks/socks_address.h"

#include <cstring>
#include <stdexcept>

namespace engine::protocol::socks {

namespace asio = boost::asio;

void appendAddress(std::string& out, const adapter::Socksaddr& a) {
  // Without a domain the address goes out even when unspecified: a reply bound to 0.0.0.0 is
  // address type 1 with zero bytes, never an empty domain.
  const bool asAddress = a.hasAddr() || a.domain.empty();
  if (asAddress && a.addr.is_v4()) {
    out.push_back(1);
    auto b = a.addr.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (asAddress) {
    out.push_back(4);
    auto b = a.addr.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    if (a.domain.size() > 255) throw std::runtime_error("domain too long: " + a.domain);
    out.push_back(3);
    out.push_back(static_cast<char>(a.domain.size()));
    out += a.domain;
  }
  out.push_back(static_cast<char>(a.port >> 8));
  out.push_back(static_cast<char>(a.port & 0xff));
}

adapter::Task<adapter::Socksaddr> readAddress(adapter::StreamReader& r) {
  adapter::Socksaddr a;
  uint8_t type = co_await r.readByte();
  if (type == 1) {
    asio::ip::address_v4::bytes_type b;
    co_await r.readExact(b.data(), b.size());
    a.addr = asio::ip::address_v4(b);
  } else if (type == 4) {
    asio::ip::address_v6::bytes_type b;
    co_await r.readExact(b.data(), b.size());
    a.addr = asio::ip::address_v6(b);
  } else if (type == 3) {
    uint8_t len = co_await r.readByte();
    std::string d(len, '\0');
    co_await r.readExact(d.data(), len);
    // No host name holds a NUL; passed on, it would name another host to the resolver (or none).
    // The port is read first, so the refusal is not lost to a reset over unread bytes.
    if (d.find('\0') != std::string::npos) {
      (void)co_await r.readU16();
      throw std::runtime_error("domain holds a NUL byte");
    }
    a = adapter::Socksaddr::fromHostPort(d, 0);
  } else {
    throw std::runtime_error("unknown address type " + std::to_string(type));
  }
  a.port = co_await r.readU16();
  co_return a;
}

std::size_t parseAddress(std::string_view d, adapter::Socksaddr& a) {
  if (d.empty()) return 0;
  std::size_t used;
  a = {};
  auto u8 = [&](std::size_t i) { return static_cast<uint8_t>(d[i]); };
  if (u8(0) == 1) {
    if (d.size() < 7) return 0;
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), d.data() + 1, 4);
    a.addr = asio::ip::address_v4(b);
    used = 5;
  } else if (u8(0) == 4) {
    if (d.size() < 19) return 0;
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), d.data() + 1, 16);
    a.addr = asio::ip::address_v6(b);
    used = 17;
  } else if (u8(0) == 3) {
    if (d.size() < 2) return 0;
    std::size_t len = u8(1);
    if (d.size() < 2 + len + 2) return 0;
    if (d.substr(2, len).find('\0') != std::string_view::npos) return 0;
    a = adapter::Socksaddr::fromHostPort(std::string(d.substr(2, len)), 0);
    used = 2 + len;
  } else {
    return 0;
  }
  a.port = static_cast<uint16_t>((u8(used) << 8) | u8(used + 1));
  return used + 2;
}

void appendUdpHeader(std::string& out, const adapter::Socksaddr& addr) {
  out.append("\0\0\0", 3);
  appendAddress(out, addr);
}

std::size_t parseUdpHeader(std::string_view d, adapter::Socksaddr& out) {
  if (d.size() < 4 || d[2] != 0) return 0;  // fragments are not supported: dropped
  std::size_t n = parseAddress(d.substr(3), out);
  return n ? n + 3 : 0;
}

}  // namespace engine::protocol::socks
