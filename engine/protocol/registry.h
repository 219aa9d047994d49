// The kinds table: which inbound and outbound "type" the engine can run, and the "tls" stream
// layer for users outside an outbound. Each entry is a factory; a new protocol is one folder
// under engine/protocol/ plus one line in registerBuiltinKinds() (registry.cpp).
//
// Factories receive the entry's typed record from the configuration model (engine/option/),
// already decoded and checked, with its tag filled in, and a BuildContext with the instance's
// services. Each kind names the members of its record it runs ("used keys"); the instance refuses
// an entry that sets any other member ("not supported: ..."), so no field is silently ignored.
// Factories throw std::exception with a clear message on options they cannot run. Outbounds must
// not look other outbounds up inside the factory (they may not exist yet): do it in
// Outbound::start() or when dialling.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "engine/adapter/clock.h"
#include "engine/adapter/dns.h"
#include "engine/adapter/inbound.h"
#include "engine/adapter/limits.h"
#include "engine/adapter/outbound.h"
#include "engine/adapter/router.h"
#include "engine/adapter/system_proxy.h"
#include "engine/log/logger.h"
#include "engine/protocol/connection_place.h"
#include "engine/option/dialer.h"
#include "engine/option/endpoint.h"
#include "engine/option/inbound.h"
#include "engine/option/members.h"
#include "engine/option/outbound.h"
#include "engine/option/tls.h"

namespace engine::cache {
class CacheFile;
}
namespace engine::route {
class ConnectionTracker;
class OwnListeners;
}  // namespace engine::route
namespace engine::urltest {
class HistoryStore;
class UrlTester;
}  // namespace engine::urltest

namespace engine::protocol {

class Registry;
class DomainResolvers;
class SharedDialers;

// What one instance offers the factories of its inbounds and outbounds. The context itself and
// everything it points to stay valid for the life of the instance, so instances may keep a
// reference to it.
struct BuildContext {
  boost::asio::any_io_executor executor;  // the instance's main I/O context
  // Where the next accepted TCP connection runs, from start to end (the instance spreads them over
  // its I/O threads, one context each); null: `executor`.
  ConnectionPlaceSource connectionExecutor;
  log::Logger* logger = nullptr;
  adapter::Limits limits;
  const adapter::Clock* clock = &adapter::systemClock();  // time-outs of handshakes and dials
  const Registry* registry = nullptr;
  adapter::Router* router = nullptr;         // inbounds hand accepted connections here
  adapter::DnsResolver* resolver = nullptr;  // name lookups of the dialers
  // An outbound by tag, or null. Valid once every outbound exists (see the contract above).
  std::function<std::shared_ptr<adapter::Outbound>(const std::string& tag)> findOutbound;
  // The dialer honouring an entry's dialer fields (see protocol/dialer.h for the ones it runs).
  std::function<adapter::DialerPtr(const option::DialerOptions& options)> makeDialer;
  // Instance services used by the groups; may be null in tests.
  urltest::HistoryStore* history = nullptr;
  urltest::UrlTester* urlTester = nullptr;
  cache::CacheFile* cacheFile = nullptr;
  route::ConnectionTracker* tracker = nullptr;
  // Where the listeners list their addresses, and what the dialers refuse to connect to (a loop);
  // may be null in tests.
  route::OwnListeners* ownListeners = nullptr;
  // The desktop proxy settings "set_system_proxy" switches; null means the current desktop's.
  adapter::ProxySettingsStorePtr systemProxy;
  // Where the switch records the settings to restore (see desktop_proxy/system_proxy.h).
  std::filesystem::path systemProxyRecord;
  // The routing mark every outbound socket carries when the entry names none (non-zero while a
  // TUN inbound routes the machine's traffic, so the engine's own traffic stays out of it).
  uint32_t routingMark = 0;
  std::string defaultInterface;  // the route section's "default_interface"
  // The route section's "default_domain_resolver": for entries that name none of their own.
  option::DomainResolver defaultDomainResolver;
  // Where resolverFor() keeps the resolvers it makes; made on first use.
  std::shared_ptr<DomainResolvers> domainResolvers;
  // Where makeDialer() keeps the dialers it makes, one per distinct dialer fields; made on first
  // use.
  std::shared_ptr<SharedDialers> dialers;
};

using OutboundFactory = std::function<std::shared_ptr<adapter::Outbound>(
    const option::Outbound& entry, BuildContext& ctx)>;
using InboundFactory = std::function<std::shared_ptr<adapter::Inbound>(const option::Inbound& entry,
                                                                       BuildContext& ctx)>;
using EndpointFactory = std::function<std::shared_ptr<adapter::Outbound>(
    const option::Endpoint& entry, BuildContext& ctx)>;

// The members of a kind's record its factory runs, by JSON key. Unset (nullopt) means the kind
// has not declared them yet and nothing is refused.
using UsedKeys = std::optional<option::KeySet>;

template <class Factory>
struct Kind {
  Factory factory;
  UsedKeys used;
};
// Wraps a connected stream in the "tls" layer: `options` is a "tls" record of the
// configuration model; `server` is the dialled server. (Outbounds stack their layers with
// transport::LayerStack; this entry serves users outside an outbound, like the URL tester.)
using LayerFactory = std::function<adapter::Task<adapter::StreamPtr>(
    adapter::StreamPtr inner, const option::OutboundTlsOptions& options,
    const adapter::Socksaddr& server, BuildContext& ctx)>;

class Registry {
 public:
  // Adding a type twice replaces the earlier factory.
  void addOutbound(const std::string& type, OutboundFactory factory, UsedKeys used = std::nullopt);
  void addInbound(const std::string& type, InboundFactory factory, UsedKeys used = std::nullopt);
  void addLayer(const std::string& name, LayerFactory factory);
  // Endpoints ("endpoints" entries) are outbounds built from their own entry form.
  void addEndpoint(const std::string& type, EndpointFactory factory, UsedKeys used = std::nullopt);

  // Null when the type is not runnable by this engine.
  const Kind<OutboundFactory>* outbound(const std::string& type) const;
  const Kind<InboundFactory>* inbound(const std::string& type) const;
  const LayerFactory* layer(const std::string& name) const;
  const Kind<EndpointFactory>* endpoint(const std::string& type) const;

  std::vector<std::string> outboundTypes() const;
  std::vector<std::string> inboundTypes() const;

 private:
  std::map<std::string, Kind<OutboundFactory>> outbounds_;
  std::map<std::string, Kind<InboundFactory>> inbounds_;
  std::map<std::string, LayerFactory> layers_;
  std::map<std::string, Kind<EndpointFactory>> endpoints_;
};

// Fills `registry` with every kind built into the engine.
void registerBuiltinKinds(Registry& registry);

// The process-wide table with the built-in kinds, made on first use (thread-safe).
const Registry& builtinRegistry();

}  // namespace engine::protocol
