// The ClientHello the own client writes: a HelloSpec says what is offered and in which order
// (the plain hello of this engine or a browser's shape), HelloInputs carry the values of one
// connection. GREASE placeholders in a spec become fresh reserved values per connection.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/crypto/bytes.h"
#include "engine/transport/tls13/key_share.h"

namespace engine::transport::tls13 {

// Stands for a GREASE value (0x?a?a) in a spec's lists.
constexpr uint16_t kGrease = 0x0a0a;
bool isGrease(uint16_t v);

enum ExtensionType : uint16_t {
  kServerName = 0,
  kStatusRequest = 5,
  kSupportedGroups = 10,
  kEcPointFormats = 11,
  kSignatureAlgorithms = 13,
  kAlpn = 16,
  kSignedCertificateTimestamp = 18,
  kPadding = 21,
  kExtendedMasterSecret = 23,
  kCompressCertificate = 27,
  kRecordSizeLimit = 28,
  kDelegatedCredentials = 34,
  kSessionTicket = 35,
  kSupportedVersions = 43,
  kCookie = 44,
  kPskKeyExchangeModes = 45,
  kKeyShare = 51,
  kApplicationSettings = 17513,
  kEncryptedClientHello = 0xfe0d,
  kRenegotiationInfo = 0xff01,
};

struct HelloSpec {
  std::vector<uint16_t> cipherSuites;
  std::vector<uint16_t> extensions;  // in sending order; kGrease for a GREASE extension
  std::vector<uint16_t> groups;      // supported_groups
  std::vector<uint16_t> keyShares;   // groups sent with a share (kGrease: a one-byte share)
  std::vector<uint16_t> signatureAlgorithms;
  std::vector<uint16_t> versions;         // supported_versions
  std::vector<uint16_t> certCompression;  // compress_certificate algorithms
  std::vector<uint16_t> delegatedCredentials;
  std::vector<std::string> alpn;  // sent when the outbound names none
  uint16_t recordSizeLimit = 0x4001;
  // The extensions but GREASE and padding are sent in a fresh random order each connection.
  bool shuffleExtensions = false;
  // The padding extension fills a hello of 256..511 bytes up to 512 (some servers stall on
  // those sizes); when the spec lists padding without this, padding is sent empty.
  bool padTo512 = true;
};

// The engine's own plain TLS 1.3 hello.
HelloSpec plainHelloSpec();

struct HelloInputs {
  std::string serverName;  // empty: no server_name
  std::vector<std::string> alpn;
  std::vector<const KeyShare*> shares;  // in the order of the spec's keyShares, GREASE skipped
  std::array<uint8_t, 32> random{};
  crypto::Bytes sessionId;  // 0 or 32 bytes
  crypto::Bytes cookie;     // from a HelloRetryRequest
  // The body of a real encrypted_client_hello extension, sent where the spec lists that
  // extension (in place of its GREASE form) or else last; empty: none but the spec's GREASE.
  crypto::Bytes echExtension;
};

struct BuiltHello {
  crypto::Bytes message;  // the handshake message, header included
  std::size_t sessionIdOffset = 0;
  std::size_t echOffset = 0;  // where echExtension's body is in the message; 0: not sent
};

// Writes the hello. Throws std::invalid_argument for an ALPN entry that is empty or too long.
BuiltHello buildClientHello(const HelloSpec& spec, const HelloInputs& in);

}  // namespace engine::transport::tls13
