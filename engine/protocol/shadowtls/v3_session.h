// The keys and checks of one ShadowTLS v3 connection on the client, apart from any I/O.
//
// The ClientHello's 32-byte session id ends in the first 4 bytes of HMAC-SHA1(password) over
// the hello message (handshake header included) with those 4 bytes zeroed. A server that knows
// the password forwards the real site's handshake but rewrites each application data record:
// its body is XORed with SHA-256(password || ServerRandom) (repeated) and opened by 4 bytes of
// the running HMAC(password) started with ServerRandom. After the handshake each side frames its
// bytes as application data records opened by 4 bytes of its own running HMAC, started with
// ServerRandom || "C" (client) or ServerRandom || "S" (server); each record's body and then its
// 4 bytes go into the running HMAC, so records cannot be cut, joined, reordered or replayed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/protocol/shadowtls/hmac_sha1.h"

namespace engine::protocol::shadowtls {

// Writes the session id at `sessionId` (32 bytes inside `helloMessage`): 28 random bytes and
// the signature.
void signSessionId(std::span<uint8_t> helloMessage, std::size_t sessionIdOffset,
                   std::string_view password);

class V3Session {
 public:
  V3Session(std::string_view password, std::span<const uint8_t, 32> serverRandom);

  // During the handshake, an application data record's body from the server: true when it
  // carries the server's mark; the body is then turned back in place into what the site sent,
  // which is `body` less its first 4 bytes.
  bool openHandshakeRecord(std::span<uint8_t> body);

  enum class Frame { kData, kLeftover, kForged };
  // After the switch, an application data record's body from the server: kData for the
  // server's own framing (its bytes are body[4:]), kLeftover for a site record the server still
  // forwarded (marked as during the handshake; only before the first kData), kForged otherwise.
  Frame readFrame(std::span<const uint8_t> body);

  // The 4 bytes that open the client's record carrying `data`.
  std::array<uint8_t, 4> sealFrame(std::span<const uint8_t> data);

 private:
  std::array<uint8_t, 32> xorKey_;
  HmacSha1 handshake_, client_, server_;
  bool serverFramed_ = false;
};

}  // namespace engine::protocol::shadowtls
