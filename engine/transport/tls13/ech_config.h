// Encrypted Client Hello configurations: the ECHConfigList a server publishes (in PEM as
// "ECH CONFIGS", or as the retry_configs of its EncryptedExtensions), parsed, and the choice of
// the one this client can use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/bytes.h"
#include "engine/crypto/hpke.h"

namespace engine::transport::tls13 {

// The ECHConfig version this client speaks.
constexpr uint16_t kEchConfigVersion = 0xfe0d;

struct EchConfig {
  crypto::Bytes raw;  // the whole ECHConfig (version, length, contents), for the HPKE info
  uint16_t version = 0;
  uint8_t configId = 0;
  uint16_t kemId = 0;
  crypto::Bytes publicKey;
  std::vector<crypto::hpke::Suite> suites;
  uint8_t maximumNameLength = 0;
  std::string publicName;
  bool unknownMandatoryExtension = false;  // an extension this client must know and does not
};

// The configurations of an ECHConfigList (its 2-byte length first). Configurations of other
// versions are kept with only `raw` and `version` set. Throws WireError (wire.h) when the list
// is malformed or empty.
std::vector<EchConfig> parseEchConfigList(std::span<const uint8_t> list);

// The ECHConfigList of PEM text holding one "ECH CONFIGS" block. Throws std::invalid_argument.
crypto::Bytes echConfigListFromPem(std::string_view pem);

// A configuration and the HPKE suite to seal with.
struct EchChoice {
  EchConfig config;
  crypto::hpke::Suite suite;
};
// The first configuration this client can use (RFC 9849 section 6.1: its
// version, the KEM DHKEM(X25519, HKDF-SHA256), a supported cipher suite, no unknown mandatory
// extension, a public name that is a host name), or nothing.
std::optional<EchChoice> chooseEchConfig(const std::vector<EchConfig>& configs);

// Whether `name` is a DNS host name in preferred name syntax whose last label is not numeric
// (not an IPv4 address).
bool validPublicName(std::string_view name);

}  // namespace engine::transport::tls13
