// Feeds arbitrary bytes to the own TLS client's record and handshake-message parsers: the first
// byte picks the parser, the rest is its input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "engine/transport/tls13/cert_compression.h"
#include "engine/transport/tls13/handshake_messages.h"
#include "engine/transport/tls13/record_layer.h"
#include "engine/transport/tls13/wire.h"

using namespace engine::transport::tls13;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  try {
    switch (data[0] % 9) {
      case 0: {
        // Records, then the handshake messages their bodies hold.
        HandshakeBuffer messages;
        while (auto len = RecordReader::wholeRecord(in)) {
          messages.add(in.subspan(5, *len));
          in = in.subspan(5 + *len);
          while (messages.next()) {
          }
        }
        break;
      }
      case 1:
        (void)parseServerHello(in);
        break;
      case 2:
        (void)parseEncryptedExtensions(in);
        break;
      case 3:
        (void)parseCertificate(in);
        break;
      case 4:
        (void)parseCertificateVerify(in);
        break;
      case 5:
        (void)parseCertificateRequestContext(in);
        break;
      case 6:
        (void)parseKeyUpdate(in);
        break;
      case 7:
        (void)parseCertificate(decompressCertificate(in, {1, 2}));
        break;
      default: {
        HandshakeBuffer messages;
        messages.add(in);
        while (auto m = messages.next()) (void)m->body();
        break;
      }
    }
  } catch (const WireError&) {
  } catch (const std::runtime_error&) {
  }
  return 0;
}
