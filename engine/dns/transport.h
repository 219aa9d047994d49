// DNS transports: how one configured server is asked. Each exchange sends one query and returns
// the parsed answer, or throws std::runtime_error naming the server ("timed out", "refused",
// a malformed answer). Transports are shared by the instance's threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/adapter/clock.h"
#include "engine/adapter/dialer.h"
#include "engine/adapter/dns.h"
#include "engine/wire/dns_message.h"
#include "engine/transport/stack/tls_client.h"
#include "engine/transport/tls/tls_stream.h"

namespace engine::dns {

class PendingQuery;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual adapter::Task<Message> exchange(const Message& query) = 0;
  // The exchange through a callback (channel.h), for transports that need no coroutine per
  // query; false, with `query` untouched, for the others. New connections run on `ex`.
  virtual bool start(std::unique_ptr<PendingQuery>& query, const boost::asio::any_io_executor& ex) {
    (void)query, (void)ex;
    return false;
  }
  // Closes the connections the transport keeps open between queries (queries in flight on them
  // fail); later exchanges fail too. Idempotent; from any thread.
  virtual void close() noexcept {}
};
using TransportPtr = std::shared_ptr<Transport>;

// What a network transport needs: where the server is, how to reach it, and how long to wait.
struct RemoteServer {
  std::string tag;
  adapter::Socksaddr address;  // a domain here is resolved through `resolve` first
  adapter::DialerPtr dialer;
  std::chrono::milliseconds timeout{5000};
  // Resolves the server's own host name (its "domain_resolver"); null: dial by name.
  std::function<adapter::Task<std::vector<boost::asio::ip::address>>(const std::string&)> resolve;
};

TransportPtr makeUdpTransport(RemoteServer server);
TransportPtr makeTcpTransport(RemoteServer server);
// TLS runs on the client of the server's "tls" settings (the own TLS 1.3 client for utls and
// REALITY, as an outbound's); the server's host is the server name unless `tls` names one.
using TlsClientPtr = std::shared_ptr<const transport::TlsClient>;
// QUIC's TLS: OpenSSL's client only.
using TlsConfigPtr = std::shared_ptr<const transport::TlsClientConfig>;
TransportPtr makeTlsTransport(RemoteServer server, TlsClientPtr tls);
// DNS over QUIC (doq_transport.cpp): one stream per query on a connection kept open.
TransportPtr makeQuicTransport(RemoteServer server, TlsConfigPtr tls);
// DNS over HTTPS: a POST of "application/dns-message" to `path` (doh_http1.h), on connections
// kept open between queries (doh_transport.cpp).
struct HttpsOptions {
  std::string path;  // empty: "/dns-query"
  std::map<std::string, std::string> headers;
  // A connection with no query in flight closes after this long, timed on `clock` (the
  // system's when null).
  std::chrono::milliseconds idleTimeout{30000};
  const adapter::Clock* clock = nullptr;
};
TransportPtr makeHttpsTransport(RemoteServer server, TlsClientPtr tls, HttpsOptions options);
// DNS over HTTP/3 (doh3_transport.cpp): the same POST on one HTTP/3 connection kept open;
// `options.idleTimeout` and `clock` are not used (the QUIC connection's own idle time-out ends it).
TransportPtr makeHttp3Transport(RemoteServer server, TlsConfigPtr tls, HttpsOptions options);
// Answers every query with `code` and no records.
TransportPtr makeRcodeTransport(uint8_t code);
// The system resolver: A and AAAA through `resolver`; other types get NOTIMP.
TransportPtr makeLocalTransport(adapter::DnsResolver* resolver);
// Fixed addresses per name, from hosts files ("/etc/hosts" when `paths` is empty) and
// `predefined`; names it does not know get NXDOMAIN.
TransportPtr makeHostsTransport(const std::vector<std::string>& paths,
                                const std::map<std::string, std::vector<std::string>>& predefined);

// Extra time allowed for a test or a slow link is a field of RemoteServer, never a global.
}  // namespace engine::dns
