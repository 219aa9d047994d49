// What an outbound's "tls" object asks of the TLS client, and the ClientHello shaping tricks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/adapter/clock.h"

namespace engine::transport {

// An inclusive range of integers, written "1-10" or "5" in the configuration.
struct IntRange {
  uint32_t min = 0;
  uint32_t max = 0;
  // Throws std::invalid_argument naming the text when it is not "N" or "N-M" with N <= M.
  static IntRange parse(const std::string& text);
};

struct TlsSettings {
  bool enabled = false;
  std::string serverName;  // SNI and the name checked against the certificate
  bool disableSni = false;
  bool insecure = false;  // accept any certificate (pinned keys still hold)
  std::vector<std::string> alpn;
  std::string minVersion;  // "", "1.0" .. "1.3"
  std::string maxVersion;
  std::string certificate;  // PEM text of the trusted certificate(s) instead of the system store
  std::string certificatePath;
  std::vector<std::string> certificatePublicKeySha256;  // base64 SHA-256 of the server's SPKI
  std::vector<std::string> certificateSha256;  // SHA-256 of the server's whole DER certificate
  // ClientHello shaping.
  bool fragment = false;  // split the ClientHello into TCP writes of fragmentSize bytes
  IntRange fragmentSize{1, 10};
  IntRange fragmentSleepMs{1, 10};  // pause between the writes
  bool recordFragment = false;      // split the ClientHello into several TLS records
  bool mixedCaseSni = false;        // send the server name with random letter case
  bool padding = false;             // add the padding extension
  bool utls = false;                // the own TLS 1.3 client with a browser-shaped ClientHello
  std::string fingerprint;          // whose hello: "chrome", "firefox", ... (the OpenSSL client
                                    // takes only its cipher and group lists)
  bool reality = false;             // REALITY on the own TLS 1.3 client
  std::string realityPublicKey;
  std::string realityShortId;
  // Encrypted Client Hello on the own TLS 1.3 client, with the ECHConfigList of PEM text
  // ("ECH CONFIGS") or of a file.
  bool ech = false;
  std::string echConfig;
  std::string echConfigPath;
  // Certificates are checked as of this clock's wall time (an instance's, which its NTP service
  // may set); null: the system's time.
  const adapter::Clock* clock = nullptr;
};

}  // namespace engine::transport
