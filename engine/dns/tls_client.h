// A TLS client session over any Stream, for the encrypted DNS transports (DNS over TLS and over
// HTTPS) and rule-set downloads, so they work through every outbound. The server certificate is
// checked against the system roots (or the given PEM roots) and the server name unless
// "insecure" is set.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/adapter/stream.h"

namespace engine::dns {

struct TlsClientOptions {
  std::string serverName;  // SNI and the name checked in the certificate
  bool insecure = false;
  std::vector<std::string> alpn;
  std::string caPem;  // extra trusted roots, PEM
  // Reads the "tls" object of a server entry ("server_name", "insecure", "alpn",
  // "certificate", "certificate_path"); `host` is the default server name.
  static TlsClientOptions fromJson(const nlohmann::json& tls, const std::string& host);
};

// Runs the handshake over `inner`; throws std::runtime_error naming the failure.
adapter::Task<adapter::StreamPtr> tlsHandshake(adapter::StreamPtr inner, TlsClientOptions options);

}  // namespace engine::dns
