/*
 * Maps domains to made-up addresses through a plain index per family: at() turns an index into an
 * address and indexOf() turns it back. The constructor fixes bases and sizes, which stay unchanged
 * afterwards, so only the index and domain maps need the mutex. allocate() fills both maps
 * together and lookup() reads one of them.
 */
#include "engine/dns/fakeip.h"

#include <charconv>
#include <stdexcept>

namespace engine::dns {

namespace asio = boost::asio;

namespace {

std::pair<asio::ip::address, unsigned> parsePrefix(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos)
    throw std::invalid_argument("fake-IP range needs a prefix: " + text);
  unsigned bits = 0;
  auto b = std::string_view(text).substr(slash + 1);
  auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
  boost::system::error_code aec;
  auto a = asio::ip::make_address(text.substr(0, slash), aec);
  // The end-pointer test rejects trailing characters, so "/15x" fails although from_chars reads
  // 15.
  if (ec != std::errc() || p != b.data() + b.size() || aec || bits > (a.is_v4() ? 32u : 128u))
    throw std::invalid_argument("invalid fake-IP range: " + text);
  return {a, bits};
}

}  // namespace

FakeIpPool::FakeIpPool(const std::string& r4, const std::string& r6) {
  if (!r4.empty()) {
    auto [a, bits] = parsePrefix(r4);
    if (!a.is_v4()) throw std::invalid_argument("inet4_range is not IPv4: " + r4);
    // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask separately.
    uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    v4Base_ = a.to_v4().to_uint() & mask;
    uint64_t size = uint64_t(1) << (32 - bits);
    // Leave out the network address and the last one (broadcast).
    v4Size_ = size > 2 ? size - 2 : 0;
    v4Base_ += size > 2 ? 1 : 0;
  }
  if (!r6.empty()) {
    auto [a, bits] = parsePrefix(r6);
    if (!a.is_v6()) throw std::invalid_argument("inet6_range is not IPv6: " + r6);
    v6Base_ = a.to_v6().to_bytes();
    for (unsigned i = 0; i < 16; ++i) {
      // Counts the prefix bits in byte i: for /18 that is 8, 8, 2, then 0, so the third byte is
      // masked with 0xC0.
      unsigned keep = bits >= (i + 1) * 8 ? 8 : (bits > i * 8 ? bits - i * 8 : 0);
      v6Base_[i] &= keep == 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
    }
    unsigned hostBits = 128 - bits;
    v6Size_ = hostBits >= 40 ? (uint64_t(1) << 40) : (uint64_t(1) << hostBits) - 1;
  }
  if (!v4Size_ && !v6Size_) throw std::invalid_argument("fake-IP pool has no usable range");
}

asio::ip::address FakeIpPool::at(bool v6, uint64_t index) const {
  if (!v6) return asio::ip::address_v4(v4Base_ + static_cast<uint32_t>(index));
  auto b = v6Base_;
  // Adding one skips the base address itself. The sum carries leftwards: on base fc00::, index 255
  // gives fc00::100.
  uint64_t v = index + 1;
  for (int i = 15; i >= 0 && v; --i) {
    unsigned sum = b[i] + (v & 0xFF);
    b[i] = static_cast<uint8_t>(sum);
    v = (v >> 8) + (sum >> 8);
  }
  return asio::ip::address_v6(b);
}

std::optional<std::pair<bool, uint64_t>> FakeIpPool::indexOf(const asio::ip::address& a) const {
  if (a.is_v4() && v4Size_) {
    uint32_t v = a.to_v4().to_uint();
    // Testing the lower bound first keeps the unsigned subtraction from wrapping.
    if (v >= v4Base_ && v - v4Base_ < v4Size_) return std::pair{false, uint64_t(v - v4Base_)};
  } else if (a.is_v6() && v6Size_) {
    auto b = a.to_v6().to_bytes();
    // Indexes fit in the last 6 bytes; the bytes before must equal the base.
    for (int i = 0; i < 10; ++i)
      if (b[i] != v6Base_[i]) return std::nullopt;
    uint64_t x = 0, base = 0;
    for (int i = 10; i < 16; ++i) {
      x = (x << 8) | b[i];
      base = (base << 8) | v6Base_[i];
    }
    if (x > base && x - base - 1 < v6Size_) return std::pair{true, x - base - 1};
  }
  return std::nullopt;
}

std::optional<asio::ip::address> FakeIpPool::allocate(const std::string& domain, bool v6) {
  std::lock_guard lock(mu_);
  Family& f = v6 ? f6_ : f4_;
  uint64_t size = v6 ? v6Size_ : v4Size_;
  if (!size) return std::nullopt;
  // A repeated request keeps its index and does not postpone its eviction.
  if (auto it = f.byDomain.find(domain); it != f.byDomain.end()) return at(v6, it->second);
  uint64_t idx = f.next;
  f.next = (f.next + 1) % size;
  // Once the counter has wrapped, the index may still belong to an earlier domain, which must
  // leave both maps.
  if (auto old = f.byIndex.find(idx); old != f.byIndex.end()) {
    f.byDomain.erase(old->second);
    f.byIndex.erase(old);
  }
  f.byIndex[idx] = domain;
  f.byDomain[domain] = idx;
  return at(v6, idx);
}

std::optional<std::string> FakeIpPool::lookup(const asio::ip::address& a) const {
  auto idx = indexOf(a);
  if (!idx) return std::nullopt;
  std::lock_guard lock(mu_);
  const Family& f = idx->first ? f6_ : f4_;
  auto it = f.byIndex.find(idx->second);
  if (it == f.byIndex.end()) return std::nullopt;
  return it->second;
}

// True even for a pool address not yet handed out, where lookup() finds nothing.
bool FakeIpPool::contains(const asio::ip::address& a) const { return indexOf(a).has_value(); }

}  // namespace engine::dns
