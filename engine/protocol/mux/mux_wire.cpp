/*
 * Turns the headers, requests, statuses and datagrams of a multiplexed session into bytes and
 * back, without doing any I/O. The append functions add to the end of a caller's buffer, so
 * several forms can be built into one write. The parsers look at the start of the bytes received
 * so far and have three outcomes: an item with the number of bytes consumed, an error when the
 * input can never become valid, or an empty result when more bytes are needed. They keep no state,
 * so a caller repeats the call with a longer buffer. Numbers are big-endian except in smux frames
 * and in the status message's length.
 */
#include "engine/protocol/mux/mux_wire.h"

#include <stdexcept>

#include "engine/wire/socksaddr_wire.h"

namespace engine::protocol::mux {

namespace {

// The caller must have checked that two bytes are there; the same goes for be32 and four bytes.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void putBe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void putBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// A result with an error and no item. The parsers return a plain `{}` for input that is merely too
// short, so the error text is what separates the two.
template <class T>
Parsed<T> bad(std::string message) {
  Parsed<T> p;
  p.error = std::move(message);
  return p;
}

// The SOCKS-form address at the start of `in`: none with `incomplete` set when it may still
// grow into one, none without it when it never will.
std::optional<adapter::Socksaddr> socksAt(std::span<const uint8_t> in, std::size_t& used,
                                          bool& incomplete) {
  incomplete = false;
  if (in.empty()) {
    incomplete = true;
    return std::nullopt;
  }
  // The full length of the address: type byte, host and two bytes of port. A domain also has a
  // length byte, so "a.example" needs 2 + 9 + 2 = 13.
  std::size_t need = 0;
  switch (in[0]) {
    case 1:
      need = 1 + 4 + 2;
      break;
    case 4:
      need = 1 + 16 + 2;
      break;
    case 3:
      if (in.size() < 2) {
        incomplete = true;
        return std::nullopt;
      }
      need = 2 + std::size_t(in[1]) + 2;
      break;
    default:
      return std::nullopt;
  }
  if (in.size() < need) {
    incomplete = true;
    return std::nullopt;
  }
  // Passes exactly one address, so bytes that belong to the next field are never seen by the
  // address parser.
  return adapter::parseSocksaddr(in.first(need), used);
}

}  // namespace

std::optional<Protocol> protocolByName(std::string_view name) {
  // An empty name, as when the setting is left out, selects h2mux.
  if (name.empty() || name == "h2mux") return Protocol::kH2mux;
  if (name == "smux") return Protocol::kSmux;
  if (name == "yamux") return Protocol::kYamux;
  return std::nullopt;
}

const char* protocolName(Protocol p) {
  switch (p) {
    case Protocol::kH2mux:
      return "h2mux";
    case Protocol::kSmux:
      return "smux";
    case Protocol::kYamux:
      return "yamux";
  }
  // Reached only by a value outside the enumeration; the switch has no default.
  return "?";
}

adapter::Socksaddr sessionDestination() {
  // The reserved name servers of the engine format recognise as "run a session here".
  adapter::Socksaddr a;
  a.domain = "sp.mux.sing-box.arpa";
  a.port = 444;
  return a;
}

void appendSessionHeader(std::vector<uint8_t>& out, const SessionHeader& header,
                         std::size_t paddingLength) {
  out.push_back(header.version);
  out.push_back(uint8_t(header.protocol));
  // Version 0 has no padding field, so its header is two bytes and a set `padding` is not sent.
  if (header.version == 0) return;
  out.push_back(header.padding ? 1 : 0);
  if (!header.padding) return;
  if (paddingLength > 0xffff) throw std::invalid_argument("session header padding too long");
  putBe16(out, uint16_t(paddingLength));
  out.insert(out.end(), paddingLength, 0);
}

Parsed<SessionHeader> parseSessionHeader(std::span<const uint8_t> in) {
  if (in.size() < 2) return {};
  SessionHeader h;
  h.version = in[0];
  // Version and protocol are refused as soon as two bytes are in, so a foreign peer fails at once
  // instead of being waited on for the rest of a header.
  if (h.version > 1) return bad<SessionHeader>("unknown session version " + std::to_string(in[0]));
  if (in[1] > 2) return bad<SessionHeader>("unknown session protocol " + std::to_string(in[1]));
  h.protocol = Protocol(in[1]);
  std::size_t used = 2;
  if (h.version == 1) {
    if (in.size() < 3) return {};
    if (in[2] > 1) return bad<SessionHeader>("bad padding flag " + std::to_string(in[2]));
    h.padding = in[2] == 1;
    used = 3;
    if (h.padding) {
      if (in.size() < 5) return {};
      std::size_t len = be16(in.data() + 3);
      if (in.size() < 5 + len) return {};
      used = 5 + len;
    }
  }
  Parsed<SessionHeader> p;
  p.item = h;
  p.consumed = used;
  return p;
}

// Consumes only the two lengths. The data and then the padding that they announce stay in the
// input for the caller to read and skip.
Parsed<PaddingFrame> parsePaddingFrame(std::span<const uint8_t> in) {
  if (in.size() < kPaddingFrameHeader) return {};
  Parsed<PaddingFrame> p;
  p.item = PaddingFrame{be16(in.data()), be16(in.data() + 2)};
  p.consumed = kPaddingFrameHeader;
  return p;
}

void appendPaddingFrame(std::vector<uint8_t>& out, std::span<const uint8_t> data,
                        uint16_t paddingLength) {
  if (data.size() > 0xffff) throw std::invalid_argument("padding frame data too long");
  putBe16(out, uint16_t(data.size()));
  putBe16(out, paddingLength);
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), paddingLength, 0);
}

void appendStreamRequest(std::vector<uint8_t>& out, const StreamRequest& request) {
  uint16_t flags = 0;
  if (request.udp) flags |= kFlagUdp;
  // The packet address bit has a meaning only for UDP, so it is dropped from a TCP request.
  if (request.udp && request.packetAddr) flags |= kFlagPacketAddr;
  putBe16(out, flags);
  adapter::appendSocksaddr(out, request.destination);
}

Parsed<StreamRequest> parseStreamRequest(std::span<const uint8_t> in) {
  if (in.size() < 2) return {};
  uint16_t flags = be16(in.data());
  // Refuses unknown bits because they could change the layout of what follows. Flags 4, for
  // example, has no bit in common with the two known ones and fails here.
  if (flags & ~(kFlagUdp | kFlagPacketAddr))
    return bad<StreamRequest>("unknown stream request flags " + std::to_string(flags));
  std::size_t used = 0;
  bool incomplete = false;
  auto dest = socksAt(in.subspan(2), used, incomplete);
  if (!dest) return incomplete ? Parsed<StreamRequest>{} : bad<StreamRequest>("bad destination");
  Parsed<StreamRequest> p;
  p.item = StreamRequest{(flags & kFlagUdp) != 0, (flags & kFlagPacketAddr) != 0, *dest};
  p.consumed = 2 + used;
  return p;
}

void appendStreamStatus(std::vector<uint8_t>& out, const StreamStatus& status) {
  out.push_back(status.ok ? 0 : 1);
  if (status.ok) return;
  uint64_t v = status.message.size();
  // Writes the length seven bits at a time, lowest first, with the top bit set on each byte but
  // the last. A length of 300 becomes 0xAC, 0x02.
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
  out.insert(out.end(), status.message.begin(), status.message.end());
}

Parsed<StreamStatus> parseStreamStatus(std::span<const uint8_t> in) {
  if (in.empty()) return {};
  if (in[0] > 1) return bad<StreamStatus>("unknown stream status " + std::to_string(in[0]));
  Parsed<StreamStatus> p;
  if (in[0] == 0) {
    p.item = StreamStatus{};
    p.consumed = 1;
    return p;
  }
  uint64_t len = 0;
  std::size_t pos = 1;
  for (int shift = 0;; shift += 7) {
    if (pos >= in.size()) return {};
    // Shifts 0 to 28 allow five length bytes; a sixth is an error, which bounds the loop and keeps
    // the shift within 64 bits.
    if (shift > 28) return bad<StreamStatus>("status message length too long");
    uint8_t b = in[pos++];
    len |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  // Checked before waiting for the message, so an excessive length is refused without buffering.
  // The bytes 0x80, 0x80, 0x01 give 1 << 14 = 16384, which is over the limit.
  if (len > kMaxStatusMessage) return bad<StreamStatus>("status message too long");
  if (in.size() < pos + len) return {};
  p.item = StreamStatus{false, std::string(in.begin() + pos, in.begin() + pos + len)};
  p.consumed = pos + len;
  return p;
}

void appendDatagram(std::vector<uint8_t>& out, const adapter::Socksaddr* address,
                    std::span<const uint8_t> payload) {
  if (payload.size() > 0xffff) throw std::invalid_argument("datagram too long");
  // A null address leaves the address out. The reader cannot tell from the bytes, so its
  // `packetAddr` must match what the sender did here.
  if (address) adapter::appendSocksaddr(out, *address);
  putBe16(out, uint16_t(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

Parsed<Datagram> parseDatagram(std::span<const uint8_t> in, bool packetAddr) {
  Datagram d;
  std::size_t used = 0;
  if (packetAddr) {
    bool incomplete = false;
    auto a = socksAt(in, used, incomplete);
    if (!a) return incomplete ? Parsed<Datagram>{} : bad<Datagram>("bad datagram address");
    d.address = *a;
  }
  if (in.size() < used + 2) return {};
  std::size_t len = be16(in.data() + used);
  if (in.size() < used + 2 + len) return {};
  // The payload is a view into `in`, not a copy: use it before the input buffer is changed or
  // freed. A length of 0 is a valid, empty datagram.
  d.payload = in.subspan(used + 2, len);
  Parsed<Datagram> p;
  p.item = d;
  p.consumed = used + 2 + len;
  return p;
}

namespace smux {

void append(std::vector<uint8_t>& out, const Header& h) {
  out.push_back(h.version);
  out.push_back(h.command);
  out.push_back(uint8_t(h.length));
  out.push_back(uint8_t(h.length >> 8));
  for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(h.streamId >> shift));
}

// Consumes the header alone; `length` bytes of payload, if there are any, follow in the input.
// Versions 1 and 2 are both accepted at this level.
Parsed<Header> parse(std::span<const uint8_t> in) {
  if (in.size() < kHeaderSize) return {};
  Header h;
  h.version = in[0];
  h.command = in[1];
  if (h.version != 1 && h.version != 2)
    return bad<Header>("smux frame of version " + std::to_string(h.version));
  if (h.command > kUpd) return bad<Header>("smux frame of command " + std::to_string(h.command));
  h.length = uint16_t(in[2] | in[3] << 8);
  h.streamId =
      uint32_t(in[4]) | uint32_t(in[5]) << 8 | uint32_t(in[6]) << 16 | uint32_t(in[7]) << 24;
  Parsed<Header> p;
  p.item = h;
  p.consumed = kHeaderSize;
  return p;
}

}  // namespace smux

namespace yamux {

void append(std::vector<uint8_t>& out, const Header& h) {
  // The version byte, which is fixed at 0; parse refuses any other.
  out.push_back(0);
  out.push_back(h.type);
  putBe16(out, h.flags);
  putBe32(out, h.streamId);
  putBe32(out, h.length);
}

Parsed<Header> parse(std::span<const uint8_t> in) {
  if (in.size() < kHeaderSize) return {};
  if (in[0] != 0) return bad<Header>("yamux frame of version " + std::to_string(in[0]));
  Header h;
  h.type = in[1];
  if (h.type > kGoAway) return bad<Header>("yamux frame of type " + std::to_string(h.type));
  h.flags = be16(in.data() + 2);
  h.streamId = be32(in.data() + 4);
  h.length = be32(in.data() + 8);
  Parsed<Header> p;
  p.item = h;
  p.consumed = kHeaderSize;
  return p;
}

}  // namespace yamux

}  // namespace engine::protocol::mux
