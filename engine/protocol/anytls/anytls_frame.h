// The frames of an anytls session, which carry its streams over the TLS connection once the
// client has authenticated: [u8 command][u32 stream id][u16 data length][data], numbers
// big-endian. Some commands carry settings texts: "key=value" lines joined by "\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::protocol::anytls {

enum Command : uint8_t {
  kWaste = 0,                // padding, read and dropped
  kSyn = 1,                  // the client opens a stream
  kPsh = 2,                  // a stream's bytes
  kFin = 3,                  // a stream ends (for both sides: the receiver closes it, no answer)
  kSettings = 4,             // the client's settings, first on every session
  kAlert = 5,                // the server's warning text, then the session ends
  kUpdatePaddingScheme = 6,  // the server's padding scheme for the client's later sessions
  kSynAck = 7,               // the server opened the stream (no data) or could not (the reason)
  kHeartRequest = 8,         // answered with kHeartResponse by either side
  kHeartResponse = 9,
  kServerSettings = 10,  // the server's settings, in answer to the client's
};

constexpr std::size_t kFrameHeaderSize = 7;
constexpr std::size_t kMaxFrameData = 0xFFFF;

struct FrameHeader {
  uint8_t command = 0;
  uint32_t stream = 0;
  uint16_t length = 0;
};

// Appends one frame; `data` holds at most kMaxFrameData bytes.
void appendFrame(std::vector<uint8_t>& out, uint8_t command, uint32_t stream,
                 std::span<const uint8_t> data = {});
// Appends a kWaste frame of `length` zero bytes of data (at most kMaxFrameData).
void appendPaddingFrame(std::vector<uint8_t>& out, std::size_t length);
// The header in the first kFrameHeaderSize bytes at `p`.
FrameHeader parseFrameHeader(const uint8_t* p);

// Settings texts. Lines without "=" are skipped; a later key replaces an earlier one.
std::string formatSettings(const std::vector<std::pair<std::string, std::string>>& items);
std::map<std::string, std::string, std::less<>> parseSettings(std::string_view text);

}  // namespace engine::protocol::anytls
