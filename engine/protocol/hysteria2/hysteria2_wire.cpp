#include "engine/protocol/hysteria2/hysteria2_wire.h"

#include <charconv>
#include <stdexcept>

#include "engine/crypto/hash.h"

namespace engine::protocol::hysteria2 {

void appendVarint(std::vector<uint8_t>& out, uint64_t v) {
  if (v < (1u << 6)) {
    out.push_back(uint8_t(v));
  } else if (v < (1u << 14)) {
    out.push_back(uint8_t(0x40 | (v >> 8)));
    out.push_back(uint8_t(v));
  } else if (v < (1ull << 30)) {
    out.push_back(uint8_t(0x80 | (v >> 24)));
    for (int s = 16; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
  } else {
    if (v >= (1ull << 62)) throw std::invalid_argument("hysteria2: varint out of range");
    out.push_back(uint8_t(0xc0 | (v >> 56)));
    for (int s = 48; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
  }
}

std::optional<uint64_t> readVarint(std::span<const uint8_t> in, std::size_t& pos) {
  if (pos >= in.size()) return std::nullopt;
  std::size_t len = std::size_t(1) << (in[pos] >> 6);
  if (in.size() - pos < len) return std::nullopt;
  uint64_t v = in[pos] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = v << 8 | in[pos + i];
  pos += len;
  return v;
}

std::vector<uint8_t> tcpRequest(const std::string& address, std::size_t paddingLength) {
  if (address.empty() || address.size() > kMaxAddressLength)
    throw std::invalid_argument("hysteria2: the destination address is too long");
  std::vector<uint8_t> out;
  out.reserve(16 + address.size() + paddingLength);
  appendVarint(out, kTcpRequestType);
  appendVarint(out, address.size());
  out.insert(out.end(), address.begin(), address.end());
  appendVarint(out, paddingLength);
  std::size_t at = out.size();
  out.resize(at + paddingLength);
  crypto::randomBytes(std::span(out).subspan(at));
  return out;
}

std::optional<TcpResponse> parseTcpResponse(std::span<const uint8_t> in) {
  if (in.empty()) return std::nullopt;
  TcpResponse r;
  r.ok = in[0] == 0;
  std::size_t pos = 1;
  auto messageLength = readVarint(in, pos);
  if (!messageLength) return std::nullopt;
  if (*messageLength > kMaxMessageLength)
    throw std::runtime_error("hysteria2: the server's answer is malformed");
  if (in.size() - pos < *messageLength) return std::nullopt;
  r.message.assign(reinterpret_cast<const char*>(in.data() + pos), std::size_t(*messageLength));
  pos += std::size_t(*messageLength);
  auto paddingLength = readVarint(in, pos);
  if (!paddingLength) return std::nullopt;
  if (*paddingLength > kMaxPaddingLength)
    throw std::runtime_error("hysteria2: the server's answer is malformed");
  if (in.size() - pos < *paddingLength) return std::nullopt;
  r.size = pos + std::size_t(*paddingLength);
  return r;
}

namespace {

constexpr std::size_t kUdpFixedHeader = 4 + 2 + 1 + 1;

std::size_t varintSize(uint64_t v) {
  return v < (1u << 6) ? 1 : v < (1u << 14) ? 2 : v < (1ull << 30) ? 4 : 8;
}

}  // namespace

std::optional<UdpMessage> parseUdpMessage(std::span<const uint8_t> in) {
  if (in.size() < kUdpFixedHeader) return std::nullopt;
  UdpMessage m;
  m.sessionId = uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
  m.packetId = uint16_t(in[4] << 8 | in[5]);
  m.fragmentId = in[6];
  m.fragmentCount = in[7];
  if (m.fragmentCount == 0 || m.fragmentId >= m.fragmentCount) return std::nullopt;
  std::size_t pos = kUdpFixedHeader;
  auto length = readVarint(in, pos);
  if (!length || *length == 0 || *length > kMaxAddressLength || in.size() - pos < *length)
    return std::nullopt;
  m.address.assign(reinterpret_cast<const char*>(in.data() + pos), std::size_t(*length));
  pos += std::size_t(*length);
  m.payload = in.subspan(pos);
  return m;
}

std::vector<std::vector<uint8_t>> udpDatagrams(uint32_t sessionId, uint16_t packetId,
                                               const std::string& address,
                                               std::span<const uint8_t> payload,
                                               std::size_t maxDatagram) {
  const std::size_t header = kUdpFixedHeader + varintSize(address.size()) + address.size();
  if (address.empty() || address.size() > kMaxAddressLength || maxDatagram <= header) return {};
  const std::size_t room = maxDatagram - header;
  const std::size_t count = payload.empty() ? 1 : (payload.size() + room - 1) / room;
  if (count > 255) return {};
  std::vector<std::vector<uint8_t>> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto piece = payload.subspan(i * room, std::min(room, payload.size() - i * room));
    auto& d = out[i];
    d.reserve(header + piece.size());
    d.insert(d.end(), {uint8_t(sessionId >> 24), uint8_t(sessionId >> 16), uint8_t(sessionId >> 8),
                       uint8_t(sessionId), uint8_t(packetId >> 8), uint8_t(packetId), uint8_t(i),
                       uint8_t(count)});
    appendVarint(d, address.size());
    d.insert(d.end(), address.begin(), address.end());
    d.insert(d.end(), piece.begin(), piece.end());
  }
  return out;
}

std::optional<Reassembler::Packet> Reassembler::add(const UdpMessage& m) {
  if (m.fragmentCount == 1) {
    return Packet{m.address, std::vector<uint8_t>(m.payload.begin(), m.payload.end())};
  }
  if (!active_ || m.packetId != packetId_ || pieces_.size() != m.fragmentCount) {
    active_ = true;
    packetId_ = m.packetId;
    address_ = m.address;
    pieces_.assign(m.fragmentCount, {});
    have_.assign(m.fragmentCount, false);
    missing_ = m.fragmentCount;
  }
  if (have_[m.fragmentId]) return std::nullopt;
  have_[m.fragmentId] = true;
  pieces_[m.fragmentId].assign(m.payload.begin(), m.payload.end());
  if (--missing_ > 0) return std::nullopt;
  Packet p{std::move(address_), {}};
  for (auto& piece : pieces_) p.payload.insert(p.payload.end(), piece.begin(), piece.end());
  active_ = false;
  pieces_.clear();
  have_.clear();
  return p;
}

bool splitHostPort(const std::string& text, std::string& host, uint16_t& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, port);
  return ec == std::errc() && end == last;
}

}  // namespace engine::protocol::hysteria2
