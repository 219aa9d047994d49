#include "engine/protocol/wireguard/messages.h"

namespace engine::protocol::wireguard {

std::optional<ParsedMessage> parseMessage(std::span<const uint8_t> d) {
  if (d.size() < 4) return std::nullopt;
  // Bytes 1..3 are reserved; some services put their own values there, so they are not checked.
  ParsedMessage m{MessageType(d[0])};
  switch (m.type) {
    case MessageType::kInitiation:
      if (d.size() != kInitiationSize) return std::nullopt;
      m.sender = readLe32(d.data() + initiation::kSender);
      return m;
    case MessageType::kResponse:
      if (d.size() != kResponseSize) return std::nullopt;
      m.sender = readLe32(d.data() + response::kSender);
      m.receiver = readLe32(d.data() + response::kReceiver);
      return m;
    case MessageType::kCookieReply:
      if (d.size() != kCookieReplySize) return std::nullopt;
      m.receiver = readLe32(d.data() + cookie_reply::kReceiver);
      return m;
    case MessageType::kTransport:
      if (d.size() < kMinTransportSize) return std::nullopt;
      m.receiver = readLe32(d.data() + transport::kReceiver);
      m.counter = readLe64(d.data() + transport::kCounter);
      return m;
  }
  return std::nullopt;
}

}  // namespace engine::protocol::wireguard
