/*
 * Converts Socksaddr to and from its SOCKS and port-first wire forms. encode() is the one writer:
 * the append functions call it on a stack buffer and copy the result, and appendPortAddr reorders
 * those bytes. parseSocksaddr is likewise the one parser, with parsePortAddr rebuilding the SOCKS
 * order for it and readSocksaddr buffering a whole form before calling it. A change to the layout
 * therefore has to be made in encode() and parseSocksaddr together.
 */
#include "engine/wire/socksaddr_wire.h"

#include <cstring>
#include <stdexcept>

#include "engine/exec/coro_warnings.h"

namespace engine::adapter {

namespace {

constexpr uint8_t kIpv4 = 1, kDomain = 3, kIpv6 = 4;

// The wire form into `out` (at least 262 bytes); returns its length.
std::size_t encode(uint8_t* out, const Socksaddr& a) {
  std::size_t n = 0;
  // With both an address and a domain set, the address is sent and the name is dropped. The domain
  // branch is reached only with a name that is not empty.
  if (a.hasAddr() || a.domain.empty()) {
    if (a.addr.is_v4()) {
      out[n++] = kIpv4;
      auto b = a.addr.to_v4().to_bytes();
      std::memcpy(out + n, b.data(), b.size());
      n += b.size();
    } else {
      out[n++] = kIpv6;
      auto b = a.addr.to_v6().to_bytes();
      std::memcpy(out + n, b.data(), b.size());
      n += b.size();
    }
  } else {
    if (a.domain.size() > 255) throw std::invalid_argument("domain name longer than 255 bytes");
    out[n++] = kDomain;
    out[n++] = static_cast<uint8_t>(a.domain.size());
    std::memcpy(out + n, a.domain.data(), a.domain.size());
    n += a.domain.size();
  }
  // High byte first: port 443 is 0x01BB and goes out as 01 BB.
  out[n++] = static_cast<uint8_t>(a.port >> 8);
  out[n++] = static_cast<uint8_t>(a.port);
  return n;
}

// Type, length byte, longest domain and port, 259 bytes in all. The IPv6 form needs only 19.
constexpr std::size_t kMaxWire = 1 + 1 + 255 + 2;

bool validDomain(std::string_view d) {
  return !d.empty() && d.find('\0') == std::string_view::npos;
}

}  // namespace

void appendSocksaddr(std::vector<uint8_t>& out, const Socksaddr& addr) {
  uint8_t tmp[kMaxWire];
  std::size_t n = encode(tmp, addr);
  out.insert(out.end(), tmp, tmp + n);
}

void appendSocksaddr(std::string& out, const Socksaddr& addr) {
  uint8_t tmp[kMaxWire];
  std::size_t n = encode(tmp, addr);
  out.append(reinterpret_cast<const char*>(tmp), n);
}

void appendPortAddr(std::vector<uint8_t>& out, const Socksaddr& addr) {
  uint8_t tmp[kMaxWire];
  std::size_t n = encode(tmp, addr);
  // encode() always ends with the port, so the last two bytes are moved to the front.
  out.push_back(tmp[n - 2]);
  out.push_back(tmp[n - 1]);
  // Same address bytes as the SOCKS form, with the type renumbered and the port moved ahead.
  out.push_back(tmp[0] == kIpv4 ? 1 : tmp[0] == kDomain ? 2 : 3);
  out.insert(out.end(), tmp + 1, tmp + n - 2);
}

std::optional<Socksaddr> parsePortAddr(std::span<const uint8_t> in, std::size_t& consumed) {
  if (in.size() < 3) return std::nullopt;
  // Renumber the type back to the SOCKS form and move the port behind, then parse that.
  static constexpr uint8_t kTypes[] = {0, kIpv4, kDomain, kIpv6};
  if (in[2] < 1 || in[2] > 3) return std::nullopt;
  std::vector<uint8_t> socks(in.begin() + 2, in.end());
  socks[0] = kTypes[in[2]];
  // For a domain the count includes its length byte. With input 01 BB 02 04 "host", addrLen is 1 +
  // 4 = 5, and the rebuilt form is 03 04 "host" 01 BB.
  std::size_t addrLen = in[2] == 1 ? 4 : in[2] == 3 ? 16 : (in.size() > 3 ? 1 + in[3] : 1);
  if (socks.size() < 1 + addrLen) return std::nullopt;
  // Cuts off whatever follows the address, so that the port lands directly behind it.
  socks.resize(1 + addrLen);
  socks.push_back(in[0]);
  socks.push_back(in[1]);
  std::size_t n = 0;
  auto a = parseSocksaddr(std::span<const uint8_t>(socks), n);
  // Both forms hold the same bytes in another order, so the length parsed from the copy is also
  // right for `in`: 8 in the example above.
  if (a) consumed = n;
  return a;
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
      // The type, the length byte and the two port bytes make up the 4.
      if (in.size() < 4 + n) return std::nullopt;
      std::string d(reinterpret_cast<const char*>(in.data() + 2), n);
      if (!validDomain(d)) return std::nullopt;
      // An IP literal in the domain field becomes an address here, so isDomain() is false for it.
      // The port is filled in below.
      a = Socksaddr::fromHostPort(d, 0);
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

std::optional<Socksaddr> parseSocksaddr(std::string_view in, std::size_t& consumed) {
  return parseSocksaddr(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()),
                        consumed);
}

// Peeks at the type and, for a domain, the length byte to work out the size of the whole form. A
// domain of 4 bytes takes 8. Nothing is consumed until all of it is buffered, and an unknown type
// leaves the reader where it was.
Task<Socksaddr> readSocksaddr(StreamReader& r) {
  uint8_t type = co_await r.peekByte();
  std::size_t len = type == kIpv4 ? 7 : type == kIpv6 ? 19 : 0;
  if (type == kDomain) {
    co_await r.fill(2);
    len = 4 + r.data()[1];
  }
  if (len == 0) throw std::runtime_error("unknown address type " + std::to_string(type));
  co_await r.fill(len);
  std::size_t used = 0;
  auto a = parseSocksaddr(std::span<const uint8_t>(r.data(), len), used);
  bool empty = type == kDomain && len == 4;
  // Consumed before the check below throws, so a refused domain still leaves the reader just past
  // its port. `a` holds its own copy of the name and does not depend on the buffer.
  r.consume(len);
  // The type is known and the length complete by now, so a refused domain is the only failure
  // left, either empty or with a NUL.
  if (!a) throw std::runtime_error(empty ? "empty domain" : "domain holds a NUL byte");
  co_return *a;
}

}  // namespace engine::adapter
