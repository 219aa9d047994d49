// The byte layouts of an outbound's multiplexed session: the session header the client sends
// first on the connection to the reserved destination, the padding frames of a padded session,
// the request that opens each logical stream and the server's status in front of its answer, the
// datagram framing of UDP streams, and the frame headers of the two stream multiplexers that run
// on the session besides HTTP/2 (smux version 1 and yamux). Only parsing and building here; the
// sessions live in mux_session.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/wire/socksaddr.h"

namespace engine::protocol::mux {

// The stream multiplexer a session runs, by its number in the session header.
enum class Protocol : uint8_t { kH2mux = 0, kSmux = 1, kYamux = 2 };

// "h2mux" (also for ""), "smux" or "yamux"; none for anything else.
std::optional<Protocol> protocolByName(std::string_view name);
const char* protocolName(Protocol p);

// The destination the outbound's own protocol connects to for a session: the server sees it
// instead of a real destination and runs the session on the connection.
adapter::Socksaddr sessionDestination();

// The result of parsing a prefix of received bytes: the item, or "need more bytes" (no item,
// no error), or a malformed input (an error naming what is wrong).
template <class T>
struct Parsed {
  std::optional<T> item;
  std::size_t consumed = 0;
  std::string error;
  bool incomplete() const { return !item && error.empty(); }
};

// The session header: version (0, or 1 when the session is padded), protocol, and for
// version 1 a padding flag; a padded header then carries a big-endian u16 length and that many
// bytes of padding.
struct SessionHeader {
  uint8_t version = 0;
  Protocol protocol = Protocol::kH2mux;
  bool padding = false;
};
constexpr std::size_t kMaxHeaderPadding = 767;
// `paddingLength` is used only when `header.padding` is set.
void appendSessionHeader(std::vector<uint8_t>& out, const SessionHeader& header,
                         std::size_t paddingLength);
Parsed<SessionHeader> parseSessionHeader(std::span<const uint8_t> in);

// The padding frames of a padded session: each direction's first kPaddedFrames frames are
// [u16 data length][u16 padding length][data][padding], all big-endian; after them the bytes
// go unframed.
constexpr int kPaddedFrames = 16;
constexpr std::size_t kPaddingFrameHeader = 4;
struct PaddingFrame {
  uint16_t dataLength = 0;
  uint16_t paddingLength = 0;
};
Parsed<PaddingFrame> parsePaddingFrame(std::span<const uint8_t> in);
void appendPaddingFrame(std::vector<uint8_t>& out, std::span<const uint8_t> data,
                        uint16_t paddingLength);

// The request at the start of each logical stream: big-endian u16 flags (1: UDP, 2: every
// datagram carries its address), then the destination in SOCKS form.
constexpr uint16_t kFlagUdp = 1;
constexpr uint16_t kFlagPacketAddr = 2;
struct StreamRequest {
  bool udp = false;
  bool packetAddr = false;
  adapter::Socksaddr destination;
};
void appendStreamRequest(std::vector<uint8_t>& out, const StreamRequest& request);
Parsed<StreamRequest> parseStreamRequest(std::span<const uint8_t> in);

// The server's answer in front of the stream's bytes: status 0 (success), or 1 followed by a
// message (unsigned LEB128 length, then the text).
struct StreamStatus {
  bool ok = true;
  std::string message;
};
constexpr std::size_t kMaxStatusMessage = 4096;
void appendStreamStatus(std::vector<uint8_t>& out, const StreamStatus& status);
Parsed<StreamStatus> parseStreamStatus(std::span<const uint8_t> in);

// A datagram on a UDP stream: [destination, with packetAddr][u16 big-endian length][payload].
struct Datagram {
  adapter::Socksaddr address;
  std::span<const uint8_t> payload;  // into the parsed input
};
void appendDatagram(std::vector<uint8_t>& out, const adapter::Socksaddr* address,
                    std::span<const uint8_t> payload);
Parsed<Datagram> parseDatagram(std::span<const uint8_t> in, bool packetAddr);

// smux version 1: [version][command][u16 length][u32 stream id], the numbers little-endian.
namespace smux {
constexpr uint8_t kVersion = 1;
constexpr uint8_t kSyn = 0, kFin = 1, kPsh = 2, kNop = 3, kUpd = 4;
constexpr std::size_t kHeaderSize = 8;
struct Header {
  uint8_t version = kVersion;
  uint8_t command = kNop;
  uint16_t length = 0;
  uint32_t streamId = 0;
};
void append(std::vector<uint8_t>& out, const Header& h);
// Malformed: a version other than 1 or 2, an unknown command.
Parsed<Header> parse(std::span<const uint8_t> in);
}  // namespace smux

// yamux: [version 0][type][u16 flags][u32 stream id][u32 length], the numbers big-endian.
namespace yamux {
constexpr uint8_t kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3;
constexpr uint16_t kSyn = 1, kAck = 2, kFin = 4, kRst = 8;
constexpr std::size_t kHeaderSize = 12;
constexpr uint32_t kInitialWindow = 256 * 1024;
struct Header {
  uint8_t type = kData;
  uint16_t flags = 0;
  uint32_t streamId = 0;
  uint32_t length = 0;
};
void append(std::vector<uint8_t>& out, const Header& h);
// Malformed: a version other than 0, an unknown type.
Parsed<Header> parse(std::span<const uint8_t> in);
}  // namespace yamux

}  // namespace engine::protocol::mux
