// The "anytls" outbound: every TCP connection, and every UDP flow as UDP over TCP version 2, is
// one stream of an anytls session (anytls_session.h) to the server, inside TLS. Sessions are
// reused as the protocol asks of a client: a stream goes on the idle session opened last, or on
// a new session when none is idle; a session whose stream closed is idle again from then. Every
// idle check interval of the settings' clock, the idle sessions idle longer than the idle time-out
// are closed, oldest first, keeping the newest `minIdle` of them open whatever their age. The
// padding scheme of new sessions starts as the default and becomes the one the server sends.
//
// Sessions are kept per I/O context of the instance (one thread each), where their connections
// run; the outbound may be used from every context at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "engine/adapter/clock.h"
#include "engine/log/logger.h"
#include "engine/protocol/server_outbound.h"
#include "engine/transport/tls/tls_settings.h"

namespace engine::protocol::anytls {

struct AnyTlsSettings {
  adapter::Socksaddr server;
  std::string password;
  std::string client;  // the client name the sessions' settings give; empty: none
  std::chrono::milliseconds idleCheckInterval{std::chrono::seconds(30)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
  std::size_t minIdle = 0;
  transport::TlsSettings tls;
  const adapter::Clock* clock = &adapter::systemClock();  // outlives the outbound
  log::Logger* logger = nullptr;
};

class AnyTlsOutbound final : public ServerOutbound {
 public:
  // Throws std::invalid_argument naming what cannot run (no password, TLS not enabled, a TLS
  // member the client does not run, intervals that are not positive).
  AnyTlsOutbound(std::string tag, AnyTlsSettings settings, adapter::DialerPtr detour);
  ~AnyTlsOutbound() override;

  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& destination,
                                            const adapter::Metadata& metadata) override;
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr& destination,
                                                     const adapter::Metadata& metadata) override;
  // Closes the idle sessions; sessions carrying a stream close when their stream does.
  void close() noexcept override;

 private:
  struct Pool;
  struct Picked;
  adapter::Task<Picked> pick(const adapter::Metadata& metadata);

  std::string name_;
  AnyTlsSettings settings_;
  std::array<uint8_t, 32> passwordHash_{};
  std::shared_ptr<Pool> pool_;
};

}  // namespace engine::protocol::anytls
