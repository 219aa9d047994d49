// What the outbounds that reach one proxy server share (http, shadowsocks, trojan, vless,
// vmess): reading the common parts of their records (tag, server, networks, dialer, multiplex:
// an enabled one puts the built outbound under mux::MuxOutbound) and, for the ones with stream
// layers, the way to the server: a TCP stream through the outbound's dialer with the configured TLS
// and transport layers on it (one LayerStack), or with the "quic" transport a stream of the
// outbound's QUIC connection (QuicStreamTransport). Each protocol adds its own header on top of
// dialServer().
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "engine/adapter/outbound.h"
#include "engine/option/outbound.h"
#include "engine/protocol/dialer.h"
#include "engine/protocol/mux/mux_outbound.h"
#include "engine/protocol/registry.h"
#include "engine/transport/quic/quic_stream_transport.h"
#include "engine/transport/stack/layer_options.h"
#include "engine/transport/stack/layer_stack.h"

namespace engine::protocol {

// The parts of a server outbound's record every such kind reads the same way.
struct ServerEntry {
  std::string tag;
  adapter::Socksaddr server;
  std::string network;  // "", "tcp" or "udp"
  adapter::DialerPtr dialer;
};

namespace detail {

template <class Options>
concept HasNetwork = requires(const Options& o) {
  o.network;
};
template <class Options>
concept HasMultiplex = requires(const Options& o) {
  o.multiplex;
};

adapter::Socksaddr serverAddress(const option::ServerOptions& server, uint16_t defaultPort);
// The session settings of an enabled multiplex; throws std::invalid_argument for one that
// cannot run, and when `flow` (VLESS) is set: a flow needs its own connection per stream.
mux::MuxSettings multiplexSettings(const option::MultiplexOptions& multiplex,
                                   const std::string& flow);

}  // namespace detail

// The used keys of a server kind: "server", "server_port", the TCP dialer's keys, "network" and
// "multiplex" where the record has them (a disabled multiplex changes nothing), and the kind's
// own keys.
template <class Options>
std::set<std::string, std::less<>> serverKeys(std::initializer_list<const char*> own) {
  std::set<std::string, std::less<>> keys = tcpDialerKeys();
  keys.insert({"server", "server_port"});
  if constexpr (detail::HasNetwork<Options>) keys.insert("network");
  if constexpr (detail::HasMultiplex<Options>) keys.insert("multiplex");
  keys.insert(own.begin(), own.end());
  return keys;
}

// Builds an outbound of the kind whose record is Options: reads the shared parts of `entry`
// (a missing server, a missing port when `defaultPort` is 0, a multiplex that cannot run are
// refused), then `make(options, shared)` builds the protocol's outbound, which an enabled
// multiplex then carries its sessions over. A std::invalid_argument from
// either is prefixed with the entry's name, "<type>[<tag>]: ".
template <class Options, class Make>
std::shared_ptr<adapter::Outbound> buildServerOutbound(const option::Outbound& entry,
                                                       BuildContext& ctx, Make make,
                                                       uint16_t defaultPort = 0) {
  const std::string name = entry.type + "[" + entry.tag + "]";
  const Options* o = entry.as<Options>();
  if (!o) throw std::invalid_argument(name + ": unexpected options record");
  try {
    std::optional<mux::MuxSettings> multiplex;
    if constexpr (detail::HasMultiplex<Options>) {
      std::string flow;
      if constexpr (requires { o->flow; }) flow = o->flow;
      if (o->multiplex.enabled) multiplex = detail::multiplexSettings(o->multiplex, flow);
    }
    ServerEntry shared;
    shared.tag = entry.tag;
    // Without a server of its own, the proxy's detour dials one for it (the check allows that for
    // ShadowTLS detours only): what it is given as the destination is not used.
    if (!o->server.server.empty() || o->dialer.detour.empty())
      shared.server = detail::serverAddress(o->server, defaultPort);
    if constexpr (detail::HasNetwork<Options>) shared.network = o->network;
    shared.dialer = ctx.makeDialer(o->dialer);
    std::shared_ptr<adapter::Outbound> built = make(*o, std::move(shared));
    if (multiplex) return std::make_shared<mux::MuxOutbound>(std::move(built), *multiplex);
    return built;
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(name + ": " + e.what());
  }
}

// The usual shape of buildServerOutbound: the protocol's outbound is made from (tag, Settings,
// dialer), where Settings has the members "server" and "network" and, when the record has stream
// layers, "tls" and "transport"; those are filled here, and `fill(options, settings)` sets the
// protocol's own members.
template <class Outbound, class Settings, class Options, class Fill>
std::shared_ptr<adapter::Outbound> buildWithSettings(const option::Outbound& entry,
                                                     BuildContext& ctx, Fill fill) {
  return buildServerOutbound<Options>(entry, ctx, [&](const Options& o, ServerEntry shared) {
    Settings s;
    s.server = std::move(shared.server);
    s.network = std::move(shared.network);
    if constexpr (requires {
                    o.tls;
                    o.transport;
                  }) {
      s.tls = transport::tlsSettingsFrom(o.tls);
      s.tls.clock = ctx.clock;
      s.transport = transport::transportSettingsFrom(o.transport);
      s.transport.resolver = resolverFor(o.dialer, ctx);
    }
    fill(o, s);
    return std::make_shared<Outbound>(std::move(shared.tag), std::move(s),
                                      std::move(shared.dialer));
  });
}

class ServerOutbound : public adapter::Outbound {
 public:
  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }
  bool supportsTcp() const override { return network_ != "udp"; }
  bool supportsUdp() const override { return network_ != "tcp"; }

 protected:
  // `network` is "", "tcp" or "udp". Throws std::invalid_argument for a missing dialer or a
  // layer that cannot run.
  ServerOutbound(std::string tag, std::string type, adapter::Socksaddr server,
                 const transport::TlsSettings& tls, const transport::TransportSettings& transport,
                 std::string network, adapter::DialerPtr detour);

  // Ends the QUIC connections of the "quic" transport; a protocol that overrides close() calls it.
  void close() noexcept override;

  // A stream to the server with the layers on it, ready for the protocol's header.
  adapter::Task<adapter::StreamPtr> dialServer(const adapter::Metadata& metadata);

 private:
  std::string tag_;
  std::string type_;
  adapter::Socksaddr server_;
  std::string network_;
  transport::LayerStack layers_;  // without TLS and transport under "quic": QUIC has its own
  adapter::DialerPtr detour_;
  std::unique_ptr<transport::QuicStreamTransport> quic_;
};

}  // namespace engine::protocol
