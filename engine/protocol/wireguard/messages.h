// WireGuard's four message layouts on the wire and a parser that sorts a datagram into one of
// them by its type and exact size. All integers are little-endian. Parsing never reads past the
// datagram and accepts nothing of a wrong size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace engine::protocol::wireguard {

enum class MessageType : uint8_t {
  kInitiation = 1,
  kResponse = 2,
  kCookieReply = 3,
  kTransport = 4
};

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMinTransportSize = kTransportHeaderSize + kTagSize;  // a keep-alive

// Offsets inside the messages.
namespace initiation {
inline constexpr std::size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88,
                             kMac1 = 116, kMac2 = 132;
}
namespace response {
inline constexpr std::size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60,
                             kMac2 = 76;
}
namespace cookie_reply {
inline constexpr std::size_t kReceiver = 4, kNonce = 8, kCookie = 32;
}
namespace transport {
inline constexpr std::size_t kReceiver = 4, kCounter = 8, kPayload = 16;
}

struct ParsedMessage {
  MessageType type;
  uint32_t receiver = 0;  // the index the message is addressed to (0 for an initiation)
  uint32_t sender = 0;    // the sender's index (initiation and response)
  uint64_t counter = 0;   // transport messages
};

// Sorts a datagram; none for anything that is not a well-formed message.
std::optional<ParsedMessage> parseMessage(std::span<const uint8_t> datagram);

inline uint32_t readLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t readLe64(const uint8_t* p) {
  return uint64_t(readLe32(p)) | uint64_t(readLe32(p + 4)) << 32;
}
inline void writeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void writeLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace engine::protocol::wireguard
