// Multiplexing of a proxy outbound ("multiplex" of vless, vmess, trojan and shadowsocks): the
// outbound's own protocol connects to the reserved session destination (mux_wire.h), the
// connection opens with the session header and runs a session of smux, yamux or h2mux
// (mux_session.h), and each TCP connection or UDP flow the outbound carries is one logical
// stream of a session: the stream request (network and destination), then the server's status,
// then the bytes (TCP) or length-prefixed datagrams with their addresses (UDP).
//
// Sessions are kept per I/O context of the instance (one thread each). Which session a new
// stream goes on:
// - "max_streams" N: the first session with fewer than N streams, a new one when all have N.
// - otherwise "min_streams" M (8 when none of the three is set) and "max_connections" C: the
//   session with the fewest streams while it has fewer than M or there are C sessions (C 0: no
//   limit); else a new session.
// A session that failed is dropped; the streams on it fail, the next stream opens a new one.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/adapter/outbound.h"
#include "engine/option/multiplex.h"
#include "engine/protocol/mux/mux_session.h"

namespace engine::protocol::mux {

struct MuxSettings {
  Protocol protocol = Protocol::kH2mux;
  bool padding = false;
  std::size_t maxConnections = 0;
  std::size_t minStreams = 0;
  std::size_t maxStreams = 0;
};

// The settings of an enabled "multiplex". Throws std::invalid_argument naming what cannot run:
// an unknown protocol, "max_streams" with "max_connections" or "min_streams", negative counts,
// an enabled "brutal".
MuxSettings muxSettingsFrom(const option::MultiplexOptions& options);

class MuxOutbound final : public adapter::Outbound {
 public:
  MuxOutbound(std::shared_ptr<adapter::Outbound> inner, MuxSettings settings);
  ~MuxOutbound() override;

  const std::string& tag() const override { return inner_->tag(); }
  const std::string& type() const override { return inner_->type(); }
  bool supportsTcp() const override { return inner_->supportsTcp(); }
  bool supportsUdp() const override { return inner_->supportsUdp(); }
  void start() override { inner_->start(); }
  void close() noexcept override;

  adapter::Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& destination,
                                            const adapter::Metadata& metadata) override;
  adapter::Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr& destination,
                                                     const adapter::Metadata& metadata) override;

  // The outbound the sessions go through.
  adapter::Outbound& inner() { return *inner_; }
  // Sessions now kept over all I/O contexts, and sessions opened since the start.
  std::size_t sessions() const;
  std::size_t sessionsOpened() const { return opened_; }

 private:
  struct Place;
  adapter::Task<adapter::StreamPtr> openStream(const adapter::Metadata& metadata);
  adapter::Task<std::shared_ptr<Session>> pick(const adapter::Metadata& metadata);
  adapter::Task<std::shared_ptr<Session>> connect(const adapter::Metadata& metadata);
  std::shared_ptr<Session> choose(Place& place) const;

  std::shared_ptr<adapter::Outbound> inner_;
  MuxSettings settings_;
  std::string name_;
  mutable std::mutex mu_;
  std::map<const void*, std::shared_ptr<Place>> places_;  // by I/O context
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> opened_{0};
};

}  // namespace engine::protocol::mux
