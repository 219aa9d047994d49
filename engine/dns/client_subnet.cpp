#include "engine/dns/client_subnet.h"

#include <charconv>

#include "engine/wire/big_endian.h"

namespace engine::dns {

namespace {

constexpr uint16_t kSubnetOption = 8;
constexpr uint16_t kUdpPayload = 1232;  // the advertised UDP size of an OPT record we add

// The OPT data without its subnet options; nullopt when the options run past the data.
std::optional<std::string> withoutSubnet(std::string_view data) {
  std::string out;
  std::size_t p = 0;
  while (p < data.size()) {
    if (p + 4 > data.size()) return std::nullopt;
    uint16_t code = adapter::readBe16(data, p), len = adapter::readBe16(data, p + 2);
    if (p + 4 + len > data.size()) return std::nullopt;
    if (code != kSubnetOption) out.append(data.substr(p, 4 + len));
    p += 4 + len;
  }
  return out;
}

}  // namespace

std::optional<ClientSubnet> ClientSubnet::parse(std::string_view text) {
  auto slash = text.find('/');
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  unsigned max = addr.is_v4() ? 32 : 128, bits = max;
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (err != std::errc() || end != digits.data() + digits.size() || digits.empty() || bits > max)
      return std::nullopt;
  }
  ClientSubnet s;
  s.bits = static_cast<uint8_t>(bits);
  if (addr.is_v4()) {
    uint32_t v = addr.to_v4().to_uint();
    if (bits < 32) v &= bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    s.address = boost::asio::ip::address_v4(v);
  } else {
    auto b = addr.to_v6().to_bytes();
    for (unsigned i = 0; i < 16; ++i) {
      unsigned keep = bits > i * 8 ? std::min(8u, bits - i * 8) : 0;
      b[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
    }
    s.address = boost::asio::ip::address_v6(b);
  }
  return s;
}

std::string ClientSubnet::toString() const {
  return address.to_string() + "/" + std::to_string(bits);
}

void setClientSubnet(Message& query, const ClientSubnet& subnet) {
  // FAMILY, SOURCE PREFIX-LENGTH, SCOPE PREFIX-LENGTH (0 in queries), then only the bytes the
  // prefix covers.
  std::string option;
  bool v4 = subnet.address.is_v4();
  option += '\0';
  option += static_cast<char>(v4 ? 1 : 2);
  option += static_cast<char>(subnet.bits);
  option += '\0';
  std::size_t bytes = (subnet.bits + 7u) / 8u;
  if (v4) {
    auto a = subnet.address.to_v4().to_bytes();
    option.append(reinterpret_cast<const char*>(a.data()), bytes);
  } else {
    auto a = subnet.address.to_v6().to_bytes();
    option.append(reinterpret_cast<const char*>(a.data()), bytes);
  }
  std::string encoded;
  encoded += static_cast<char>(kSubnetOption >> 8);
  encoded += static_cast<char>(kSubnetOption & 0xFF);
  encoded += static_cast<char>(option.size() >> 8);
  encoded += static_cast<char>(option.size() & 0xFF);
  encoded += option;

  for (auto& r : query.additional) {
    if (r.type != rr::kOpt) continue;
    // A broken option list from the client is replaced rather than forwarded.
    r.data = withoutSubnet(r.data).value_or(std::string()) + encoded;
    return;
  }
  Record opt;
  opt.name = "";
  opt.type = rr::kOpt;
  opt.rclass = kUdpPayload;
  opt.ttl = 0;  // extended rcode, version 0, no flags
  opt.data = encoded;
  query.additional.push_back(std::move(opt));
}

std::optional<ClientSubnet> clientSubnetOf(const Message& m) {
  for (const auto& r : m.additional) {
    if (r.type != rr::kOpt) continue;
    std::string_view d = r.data;
    std::size_t p = 0;
    while (p + 4 <= d.size()) {
      uint16_t code = adapter::readBe16(d, p), len = adapter::readBe16(d, p + 2);
      if (p + 4 + len > d.size()) return std::nullopt;
      if (code == kSubnetOption && len >= 4) {
        uint16_t family = adapter::readBe16(d, p + 4);
        uint8_t bits = uint8_t(d[p + 6]);
        std::size_t n = len - 4;
        if (family == 1 && bits <= 32 && n <= 4) {
          boost::asio::ip::address_v4::bytes_type b{};
          std::copy_n(d.data() + p + 8, n, reinterpret_cast<char*>(b.data()));
          return ClientSubnet{boost::asio::ip::address_v4(b), bits};
        }
        if (family == 2 && bits <= 128 && n <= 16) {
          boost::asio::ip::address_v6::bytes_type b{};
          std::copy_n(d.data() + p + 8, n, reinterpret_cast<char*>(b.data()));
          return ClientSubnet{boost::asio::ip::address_v6(b), bits};
        }
        return std::nullopt;
      }
      p += 4 + len;
    }
  }
  return std::nullopt;
}

}  // namespace engine::dns
