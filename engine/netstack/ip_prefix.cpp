/*
 * Parses, compares and prints address prefixes by working on the addresses' network-order bytes,
 * through two templates that serve both the 4-byte and the 16-byte form. parse() keeps the host
 * bits as written, since contains() looks only at the leading `length` bits; network() is what
 * clears them.
 */
#include "engine/netstack/ip_prefix.h"

#include <charconv>
#include <stdexcept>

namespace engine::netstack {

namespace asio = boost::asio;

namespace {

template <class Bytes>
bool samePrefix(const Bytes& a, const Bytes& b, unsigned length) {
  for (unsigned i = 0; i < length / 8; ++i)
    if (a[i] != b[i]) return false;
  // Besides being done, a whole-byte length must stop here: at /32 or /128 the index below would
  // lie past the last byte.
  if (length % 8 == 0) return true;
  // For /20, two whole bytes were compared and the mask 0xf0 keeps the upper four bits of the
  // third.
  uint8_t mask = uint8_t(0xff << (8 - length % 8));
  return (a[length / 8] & mask) == (b[length / 8] & mask);
}

template <class Bytes>
void clearHost(Bytes& a, unsigned length) {
  for (unsigned i = 0; i < a.size() * 8; ++i)
    if (i >= length) a[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
}

}  // namespace

IpPrefix IpPrefix::parse(std::string_view text, bool allowBare) {
  auto bad = [&] { return std::invalid_argument("invalid prefix \"" + std::string(text) + "\""); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos && !allowBare) throw bad();
  boost::system::error_code ec;
  IpPrefix p;
  p.address = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) throw bad();
  // An IPv4-mapped IPv6 address becomes plain IPv4, so its length is then limited to 32.
  if (p.address.is_v6() && p.address.to_v6().is_v4_mapped())
    p.address = asio::ip::make_address_v4(asio::ip::v4_mapped, p.address.to_v6());
  unsigned max = p.address.is_v4() ? 32 : 128;
  p.length = max;
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), p.length);
    // The digits must be used up completely: "/24x" and a bare "/" are both refused.
    if (err != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
        p.length > max)
      throw bad();
  }
  return p;
}

bool IpPrefix::contains(const asio::ip::address& a) const {
  if (a.is_v4() != address.is_v4()) return false;
  if (a.is_v4()) return samePrefix(a.to_v4().to_bytes(), address.to_v4().to_bytes(), length);
  return samePrefix(a.to_v6().to_bytes(), address.to_v6().to_bytes(), length);
}

IpPrefix IpPrefix::network() const {
  IpPrefix n = *this;
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    clearHost(b, length);
    n.address = asio::ip::address_v4(b);
  } else {
    auto b = address.to_v6().to_bytes();
    clearHost(b, length);
    n.address = asio::ip::address_v6(b);
  }
  return n;
}

std::string IpPrefix::toString() const {
  return address.to_string() + "/" + std::to_string(length);
}

}  // namespace engine::netstack
