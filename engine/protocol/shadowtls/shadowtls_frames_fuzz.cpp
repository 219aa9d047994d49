// Feeds arbitrary bytes to the ShadowTLS v3 client's record checks as the server's records. The
// input is: one byte (how many records count as the handshake), the 32-byte ServerRandom, then
// TLS records; the handshake ones go through openHandshakeRecord, the rest through readFrame.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "engine/crypto/bytes.h"
#include "engine/protocol/shadowtls/v3_session.h"
#include "engine/transport/tls13/record_layer.h"

using namespace engine::protocol::shadowtls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 33) return 0;
  std::size_t handshake = data[0];
  V3Session session("fuzz", std::span<const uint8_t, 32>(data + 1, 32));
  engine::crypto::Bytes in(data + 33, data + size);
  std::span<uint8_t> rest(in);
  try {
    while (auto len = engine::transport::tls13::RecordReader::wholeRecord(rest)) {
      auto body = rest.subspan(5, *len);
      if (handshake > 0) {
        --handshake;
        (void)session.openHandshakeRecord(body);
      } else {
        (void)session.readFrame(body);
      }
      rest = rest.subspan(5 + *len);
    }
  } catch (const std::runtime_error&) {
  }
  uint8_t hello[64] = {};
  signSessionId(std::span<uint8_t>(hello), size % 33, "fuzz");
  return 0;
}
