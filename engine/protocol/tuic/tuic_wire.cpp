#include "engine/protocol/tuic/tuic_wire.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace engine::protocol::tuic {

namespace {

constexpr uint8_t kAddressNone = 0xff;
constexpr uint8_t kAddressDomain = 0x00;
constexpr uint8_t kAddressIpv4 = 0x01;
constexpr uint8_t kAddressIpv6 = 0x02;
constexpr std::size_t kPacketFixed = 2 + 2 + 2 + 1 + 1 + 2;  // through SIZE

void putU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

void appendAddress(std::vector<uint8_t>& out, const adapter::Socksaddr* a) {
  if (!a) {
    out.push_back(kAddressNone);
    return;
  }
  if (!a->domain.empty()) {
    if (a->domain.size() > 255) throw std::invalid_argument("a domain is longer than 255 bytes");
    out.push_back(kAddressDomain);
    out.push_back(uint8_t(a->domain.size()));
    out.insert(out.end(), a->domain.begin(), a->domain.end());
  } else if (a->addr.is_v4()) {
    out.push_back(kAddressIpv4);
    auto b = a->addr.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(kAddressIpv6);
    auto b = a->addr.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  putU16(out, a->port);
}

std::size_t addressSize(const adapter::Socksaddr& a) {
  if (!a.domain.empty()) return 1 + 1 + a.domain.size() + 2;
  return 1 + (a.addr.is_v4() ? 4 : 16) + 2;
}

std::vector<uint8_t> head(CommandType type) { return {kVersion, uint8_t(type)}; }

// Reads an address at `pos`; false while the bytes end first.
bool readAddress(std::span<const uint8_t> in, std::size_t& pos,
                 std::optional<adapter::Socksaddr>& out) {
  if (pos >= in.size()) return false;
  const uint8_t type = in[pos];
  std::size_t need = 0;
  switch (type) {
    case kAddressNone:
      ++pos;
      out.reset();
      return true;
    case kAddressDomain:
      if (in.size() - pos < 2) return false;
      need = 2 + in[pos + 1] + 2;
      break;
    case kAddressIpv4:
      need = 1 + 4 + 2;
      break;
    case kAddressIpv6:
      need = 1 + 16 + 2;
      break;
    default:
      throw std::runtime_error("unknown address type " + std::to_string(type));
  }
  if (in.size() - pos < need) return false;
  adapter::Socksaddr a;
  const uint8_t* p = in.data() + pos + 1;
  if (type == kAddressDomain) {
    a.domain.assign(reinterpret_cast<const char*>(p + 1), in[pos + 1]);
    if (a.domain.empty()) throw std::runtime_error("an empty domain");
  } else if (type == kAddressIpv4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy_n(p, 4, b.begin());
    a.addr = boost::asio::ip::address_v4(b);
  } else {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy_n(p, 16, b.begin());
    a.addr = boost::asio::ip::address_v6(b);
  }
  a.port = uint16_t(in[pos + need - 2] << 8 | in[pos + need - 1]);
  pos += need;
  out = std::move(a);
  return true;
}

}  // namespace

std::vector<uint8_t> authenticateCommand(const Uuid& uuid, const Token& token) {
  auto out = head(CommandType::authenticate);
  out.insert(out.end(), uuid.begin(), uuid.end());
  out.insert(out.end(), token.begin(), token.end());
  return out;
}

std::vector<uint8_t> connectCommand(const adapter::Socksaddr& destination) {
  auto out = head(CommandType::connect);
  appendAddress(out, &destination);
  return out;
}

std::vector<uint8_t> dissociateCommand(uint16_t assocId) {
  auto out = head(CommandType::dissociate);
  putU16(out, assocId);
  return out;
}

std::vector<uint8_t> heartbeatCommand() { return head(CommandType::heartbeat); }

std::vector<std::vector<uint8_t>> packetCommands(uint16_t assocId, uint16_t packetId,
                                                 const adapter::Socksaddr& address,
                                                 std::span<const uint8_t> payload,
                                                 std::size_t maxSize) {
  // Every fragment is sized as the first, which alone names the address.
  const std::size_t header = kPacketFixed + addressSize(address);
  std::size_t piece = payload.size();
  if (maxSize != 0) {
    if (maxSize <= header) return {};
    piece = std::min<std::size_t>(maxSize - header, 0xffff);
  } else if (piece > 0xffff) {
    piece = 0xffff;
  }
  const std::size_t count = payload.empty() ? 1 : (payload.size() + piece - 1) / piece;
  if (count > 255) return {};
  std::vector<std::vector<uint8_t>> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = i * piece, len = std::min(piece, payload.size() - at);
    auto d = head(CommandType::packet);
    d.reserve(header + len);
    putU16(d, assocId);
    putU16(d, packetId);
    d.push_back(uint8_t(count));
    d.push_back(uint8_t(i));
    putU16(d, uint16_t(len));
    appendAddress(d, i == 0 ? &address : nullptr);
    d.insert(d.end(), payload.begin() + std::ptrdiff_t(at),
             payload.begin() + std::ptrdiff_t(at + len));
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<Command> parseCommand(std::span<const uint8_t> in) {
  if (in.size() < 2) return std::nullopt;
  if (in[0] != kVersion) throw std::runtime_error("TUIC version " + std::to_string(in[0]));
  Command c;
  c.type = CommandType(in[1]);
  std::size_t pos = 2;
  switch (c.type) {
    case CommandType::authenticate:
      if (in.size() < pos + 48) return std::nullopt;
      std::copy_n(in.data() + pos, 16, c.uuid.begin());
      std::copy_n(in.data() + pos + 16, 32, c.token.begin());
      pos += 48;
      break;
    case CommandType::connect:
      if (!readAddress(in, pos, c.address)) return std::nullopt;
      if (!c.address) throw std::runtime_error("a Connect without an address");
      break;
    case CommandType::packet: {
      if (in.size() < pos + 8) return std::nullopt;
      const uint8_t* p = in.data() + pos;
      c.assocId = uint16_t(p[0] << 8 | p[1]);
      c.packetId = uint16_t(p[2] << 8 | p[3]);
      c.fragTotal = p[4];
      c.fragId = p[5];
      const std::size_t size = std::size_t(p[6] << 8 | p[7]);
      if (c.fragId >= c.fragTotal) throw std::runtime_error("a fragment id beyond its total");
      pos += 8;
      if (!readAddress(in, pos, c.address)) return std::nullopt;
      if (in.size() - pos < size) return std::nullopt;
      c.payload = in.subspan(pos, size);
      pos += size;
      break;
    }
    case CommandType::dissociate:
      if (in.size() < pos + 2) return std::nullopt;
      c.assocId = uint16_t(in[pos] << 8 | in[pos + 1]);
      pos += 2;
      break;
    case CommandType::heartbeat:
      break;
    default:
      throw std::runtime_error("unknown command type " + std::to_string(in[1]));
  }
  c.size = pos;
  return c;
}

std::optional<Reassembler::Packet> Reassembler::add(const Command& f) {
  if (f.fragTotal <= 1) {
    if (!f.address) return std::nullopt;
    return Packet{*f.address, {f.payload.begin(), f.payload.end()}};
  }
  auto it = partial_.find(f.packetId);
  if (it != partial_.end() && it->second.pieces.size() != f.fragTotal) {
    partial_.erase(it);  // another packet that reused the id
    it = partial_.end();
  }
  if (it == partial_.end()) {
    if (partial_.size() >= kMaxInProgress) {
      auto oldest = std::min_element(partial_.begin(), partial_.end(),
                                     [](auto& a, auto& b) { return a.second.age < b.second.age; });
      partial_.erase(oldest);
    }
    Partial p;
    p.pieces.resize(f.fragTotal);
    p.have.assign(f.fragTotal, false);
    p.missing = f.fragTotal;
    p.age = ++clock_;
    it = partial_.emplace(f.packetId, std::move(p)).first;
  }
  Partial& p = it->second;
  if (p.have[f.fragId]) return std::nullopt;
  p.have[f.fragId] = true;
  p.pieces[f.fragId].assign(f.payload.begin(), f.payload.end());
  if (f.fragId == 0) p.address = f.address;
  if (--p.missing > 0) return std::nullopt;
  std::optional<Packet> out;
  if (p.address) {
    out.emplace();
    out->address = *p.address;
    for (auto& piece : p.pieces)
      out->payload.insert(out->payload.end(), piece.begin(), piece.end());
  }
  partial_.erase(it);
  return out;
}

}  // namespace engine::protocol::tuic
