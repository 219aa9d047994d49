// The handshake messages the own client reads from the server, parsed from their wire form, and
// the buffer that cuts handshake records into messages. Parsers throw WireError (wire.h) on
// anything malformed; they never read past their input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/crypto/bytes.h"

namespace engine::transport::tls13 {

enum HandshakeType : uint8_t {
  kClientHelloMsg = 1,
  kServerHelloMsg = 2,
  kNewSessionTicketMsg = 4,
  kEncryptedExtensionsMsg = 8,
  kCertificateMsg = 11,
  kCertificateRequestMsg = 13,
  kCertificateVerifyMsg = 15,
  kFinishedMsg = 20,
  kKeyUpdateMsg = 24,
};

struct ServerHello {
  bool retry = false;  // a HelloRetryRequest
  std::array<uint8_t, 32> random{};
  crypto::Bytes sessionId;
  uint16_t cipherSuite = 0;
  uint16_t version = 0;  // from supported_versions; 0 when absent (TLS 1.2 or older)
  uint16_t group = 0;    // key_share: the server's group (or the group a retry asks for)
  crypto::Bytes keyShare;
  crypto::Bytes cookie;
  // A HelloRetryRequest's encrypted_client_hello: where its 8-byte confirmation is in the body
  // (0: the extension is absent).
  std::size_t echConfirmationAt = 0;
};
ServerHello parseServerHello(std::span<const uint8_t> body);

struct EncryptedExtensions {
  std::string alpn;
  // encrypted_client_hello: the ECHConfigList (its length first) a server that did not take
  // the client's ECH offer gives it to retry with.
  std::optional<crypto::Bytes> echRetryConfigs;
};
EncryptedExtensions parseEncryptedExtensions(std::span<const uint8_t> body);

// The DER certificates of a Certificate message, leaf first.
std::vector<crypto::Bytes> parseCertificate(std::span<const uint8_t> body);

struct CertificateVerify {
  uint16_t scheme = 0;
  crypto::Bytes signature;
};
CertificateVerify parseCertificateVerify(std::span<const uint8_t> body);

// The certificate_request_context of a CertificateRequest (echoed in the client's Certificate).
crypto::Bytes parseCertificateRequestContext(std::span<const uint8_t> body);

// Whether a KeyUpdate asks for one back.
bool parseKeyUpdate(std::span<const uint8_t> body);

// One whole handshake message: its type and its bytes with the 4-byte header.
struct HandshakeMessage {
  uint8_t type = 0;
  crypto::Bytes bytes;
  std::span<const uint8_t> body() const { return std::span(bytes).subspan(4); }
};

// Collects handshake record bodies and hands out whole messages (a message may span records and
// a record may hold several). Refuses messages over 256 KiB.
class HandshakeBuffer {
 public:
  void add(std::span<const uint8_t> data);
  std::optional<HandshakeMessage> next();
  bool empty() const { return pos_ == data_.size(); }

 private:
  crypto::Bytes data_;
  std::size_t pos_ = 0;
};

}  // namespace engine::transport::tls13
