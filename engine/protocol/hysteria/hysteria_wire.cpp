#include "engine/protocol/hysteria/hysteria_wire.h"

#include <stdexcept>

namespace engine::protocol::hysteria {

namespace {

// Header bytes of a UDP message besides its host.
constexpr std::size_t kUdpFixedHeader = 4 + 2 + 2 + 2 + 1 + 1 + 2;

void put16(std::vector<uint8_t>& out, uint64_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& out, uint64_t v) {
  put16(out, v >> 16);
  put16(out, v);
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
  put32(out, v >> 32);
  put32(out, v);
}

// Reads big-endian numbers and byte runs off the front of a span; every read fails (false)
// once the bytes end.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool number(std::size_t bytes, uint64_t& v) {
    if (in_.size() - pos_ < bytes) return false;
    v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = v << 8 | in_[pos_ + i];
    pos_ += bytes;
    return true;
  }
  bool text(std::size_t n, std::string& s) {
    if (in_.size() - pos_ < n) return false;
    s.assign(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  bool bytes(std::size_t n, std::span<const uint8_t>& s) {
    if (in_.size() - pos_ < n) return false;
    s = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  std::size_t pos() const { return pos_; }
  bool done() const { return pos_ == in_.size(); }

 private:
  std::span<const uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<uint8_t> clientHello(const Rates& rates, std::span<const uint8_t> auth) {
  if (auth.size() > 0xffff) throw std::invalid_argument("auth is longer than 65535 bytes");
  std::vector<uint8_t> out{kProtocolVersion};
  put64(out, rates.send);
  put64(out, rates.receive);
  put16(out, auth.size());
  out.insert(out.end(), auth.begin(), auth.end());
  return out;
}

std::optional<ServerHello> parseServerHello(std::span<const uint8_t> in) {
  Reader r(in);
  uint64_t ok = 0, length = 0;
  ServerHello h;
  if (!r.number(1, ok) || !r.number(8, h.rates.send) || !r.number(8, h.rates.receive) ||
      !r.number(2, length) || !r.text(std::size_t(length), h.message)) {
    return std::nullopt;
  }
  h.ok = ok != 0;
  h.size = r.pos();
  return h;
}

std::vector<uint8_t> request(bool udp, const std::string& host, uint16_t port) {
  if (host.size() > kMaxHostLength) throw std::invalid_argument("the host name is too long");
  std::vector<uint8_t> out{uint8_t(udp ? 1 : 0)};
  put16(out, host.size());
  out.insert(out.end(), host.begin(), host.end());
  put16(out, port);
  return out;
}

std::optional<Response> parseResponse(std::span<const uint8_t> in) {
  Reader r(in);
  uint64_t ok = 0, session = 0, length = 0;
  Response resp;
  if (!r.number(1, ok) || !r.number(4, session) || !r.number(2, length) ||
      !r.text(std::size_t(length), resp.message)) {
    return std::nullopt;
  }
  resp.ok = ok != 0;
  resp.udpSession = uint32_t(session);
  resp.size = r.pos();
  return resp;
}

std::optional<UdpMessage> parseUdpMessage(std::span<const uint8_t> in) {
  Reader r(in);
  UdpMessage m;
  uint64_t session = 0, hostLength = 0, port = 0, id = 0, frag = 0, count = 0, length = 0;
  if (!r.number(4, session) || !r.number(2, hostLength) || hostLength > kMaxHostLength ||
      !r.text(std::size_t(hostLength), m.host) || !r.number(2, port) || !r.number(2, id) ||
      !r.number(1, frag) || !r.number(1, count) || !r.number(2, length) ||
      !r.bytes(std::size_t(length), m.data) || !r.done()) {
    return std::nullopt;
  }
  if (count == 0 || frag >= count) return std::nullopt;
  m.sessionId = uint32_t(session);
  m.port = uint16_t(port);
  m.messageId = uint16_t(id);
  m.fragmentId = uint8_t(frag);
  m.fragmentCount = uint8_t(count);
  return m;
}

std::vector<std::vector<uint8_t>> udpDatagrams(uint32_t sessionId, uint16_t messageId,
                                               const std::string& host, uint16_t port,
                                               std::span<const uint8_t> data,
                                               std::size_t maxDatagram) {
  const std::size_t header = kUdpFixedHeader + host.size();
  if (host.size() > kMaxHostLength || maxDatagram <= header) return {};
  const std::size_t room = maxDatagram - header;
  const std::size_t count = data.empty() ? 1 : (data.size() + room - 1) / room;
  if (count > 255) return {};
  std::vector<std::vector<uint8_t>> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto piece = data.subspan(i * room, std::min(room, data.size() - i * room));
    auto& d = out[i];
    d.reserve(header + piece.size());
    put32(d, sessionId);
    put16(d, host.size());
    d.insert(d.end(), host.begin(), host.end());
    put16(d, port);
    put16(d, count == 1 ? 0 : messageId);
    d.push_back(uint8_t(i));
    d.push_back(uint8_t(count));
    put16(d, piece.size());
    d.insert(d.end(), piece.begin(), piece.end());
  }
  return out;
}

hysteria2::UdpMessage asFragment(const UdpMessage& m) {
  hysteria2::UdpMessage f;
  f.sessionId = m.sessionId;
  f.packetId = m.messageId;
  f.fragmentId = m.fragmentId;
  f.fragmentCount = m.fragmentCount;
  const bool v6 = m.host.find(':') != std::string::npos;
  f.address = (v6 ? "[" + m.host + "]" : m.host) + ":" + std::to_string(m.port);
  f.payload = m.data;
  return f;
}

}  // namespace engine::protocol::hysteria
