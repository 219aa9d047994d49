// The TLS diagnostic of a connect: a direct TLS handshake with the server the profile uses first,
// which accepts whatever certificate it is shown and sends nothing afterwards, to log who signed
// the certificate and how long it stays valid (valid, expiring within 14 days, or expired). It
// explains in the log why a node fails TLS verification. Each target (tag, host, port, endpoint)
// is tried at most once in 10 minutes, failed attempts included. It never fails and changes
// nothing: every problem is one warning. Its lines go to the logger it is given.
// Main loop thread only; the handshake runs on a worker thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/core/logger/logger.h"
#include "app/features/connection/data/connection_assets.h"
#include "app/features/profile/data/profile_path_resolver.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/future.h"

namespace app::features::connection {

// The server's certificate as the handshake saw it.
struct PeerCertificate {
  std::string subject;  // distinguished names, one line each
  std::string issuer;
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
};

class TlsProbe {
 public:
  virtual ~TlsProbe() = default;
  // Connects to `host`:`port` with `host` as the server name and completes a handshake without
  // verifying; none when the server showed no certificate. Fails on a connection or handshake
  // error. No time limit of its own.
  virtual tk::Future<std::optional<PeerCertificate>> handshake(const std::string& host,
                                                               std::int64_t port) = 0;
};

// The OpenSSL handshake on a worker thread of its own.
std::shared_ptr<TlsProbe> makeOpenSslTlsProbe();

inline constexpr tk::Duration kTlsDiagnosticInterval = std::chrono::minutes(10);

class TlsDiagnostic {
 public:
  TlsDiagnostic(const core::logger::Logger& log, profile::ProfilePathResolver paths,
                std::shared_ptr<const SelectedOutboundInspector> inspector,
                std::shared_ptr<TlsProbe> probe, tk::Clock& clock);

  // Logs the certificate state of the profile's selected server; never fails.
  tk::Future<void> run(std::string profileId);

  // "2026-01-02 03:04:05.000Z".
  static std::string formatUtc(std::chrono::system_clock::time_point t);

 private:
  tk::Future<void> runSteps(std::string profileId);
  void logCertificate(const SelectedOutbound& target, const std::string& host,
                      const PeerCertificate& cert) const;

  const core::logger::Logger& log_;
  profile::ProfilePathResolver paths_;
  std::shared_ptr<const SelectedOutboundInspector> inspector_;
  std::shared_ptr<TlsProbe> probe_;
  tk::Clock& clock_;
  // When the diagnostic last started per tag|host|port|endpoint.
  std::map<std::string, tk::Clock::TimePoint> times_;
};

}  // namespace app::features::connection
