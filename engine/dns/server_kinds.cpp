#include "engine/dns/server_kinds.h"

#include <map>
#include <stdexcept>
#include <vector>

#include "engine/adapter/dialer.h"
#include "engine/wire/dns_message.h"
#include "engine/transport/quic/quic_server_socket.h"
#include "engine/transport/stack/layer_options.h"

namespace engine::dns {

namespace {

// The TLS client `make` builds for an encrypted server. `alpn` is offered when its "tls" names
// no protocols. Errors name the member under `path`.
template <class Client>
Client tlsOf(option::OutboundTlsOptions tls, const std::string& path, std::vector<std::string> alpn,
             Client (*make)(transport::TlsSettings)) {
  tls.enabled = true;
  if (tls.alpn.empty()) tls.alpn = std::move(alpn);
  try {
    return make(transport::tlsSettingsFrom(tls));
  } catch (const std::exception& x) {
    const bool named = std::string_view(x.what()).starts_with("tls");
    throw std::runtime_error(path + (named ? "." : ".tls.") + x.what());
  }
}

// Over TCP: the client an outbound with these settings has (utls and REALITY included).
TlsClientPtr tcpTls(transport::TlsSettings s) {
  return std::make_shared<const transport::TlsClient>(std::move(s));
}
// Over QUIC: OpenSSL's client, which refuses the members QUIC cannot run by name.
TlsConfigPtr quicTls(transport::TlsSettings s) { return transport::quicTlsConfig(std::move(s)); }

// The "tls" object of a typed encrypted entry; an address-form entry has the defaults.
template <class Record>
option::OutboundTlsOptions tlsMembers(const ServerEntry& e) {
  const auto* r = e.entry.as<Record>();
  return r ? r->tls : option::OutboundTlsOptions{};
}

BuiltServer buildUdp(const ServerEntry& e) { return {makeUdpTransport(e.remote(53)), nullptr}; }

BuiltServer buildTcp(const ServerEntry& e) { return {makeTcpTransport(e.remote(53)), nullptr}; }

BuiltServer buildTls(const ServerEntry& e) {
  auto tls = tlsOf(tlsMembers<option::RemoteTlsDnsServerOptions>(e), e.path, {}, tcpTls);
  return {makeTlsTransport(e.remote(853), std::move(tls)), nullptr};
}

BuiltServer buildQuic(const ServerEntry& e) {
  auto tls = tlsOf(tlsMembers<option::RemoteTlsDnsServerOptions>(e), e.path, {"doq"}, quicTls);
  return {makeQuicTransport(e.remote(853), std::move(tls)), nullptr};
}

// DNS over HTTPS, on HTTP/2 (or HTTP/1.1) over TLS, or with `overQuic` on HTTP/3.
template <bool overQuic>
BuiltServer buildHttps(const ServerEntry& e) {
  std::map<std::string, std::string> headers;
  if (const auto* https = e.entry.as<option::RemoteHttpsDnsServerOptions>()) {
    for (const auto& [name, values] : https->headers.entries)
      headers[name] = values.empty() ? "" : values.front();
  }
  const auto tls = tlsMembers<option::RemoteHttpsDnsServerOptions>(e);
  HttpsOptions options{.path = e.dohPath, .headers = headers, .clock = e.timers};
  if constexpr (overQuic) {
    auto client = tlsOf(tls, e.path, {"h3"}, quicTls);
    return {makeHttp3Transport(e.remote(443), std::move(client), std::move(options)), nullptr};
  } else {
    auto client = tlsOf(tls, e.path, {"h2", "http/1.1"}, tcpTls);
    return {makeHttpsTransport(e.remote(443), std::move(client), std::move(options)), nullptr};
  }
}

BuiltServer buildLocal(const ServerEntry& e) {
  if (!e.system) throw std::runtime_error(e.path + ": no system resolver");
  return {makeLocalTransport(e.system), nullptr};
}

BuiltServer buildHosts(const ServerEntry& e) {
  const auto* hosts = e.entry.as<option::HostsDnsServerOptions>();
  if (!hosts) throw std::runtime_error(e.path + ".type: unknown DNS server type hosts");
  std::vector<std::string> paths(hosts->path.begin(), hosts->path.end());
  std::map<std::string, std::vector<std::string>> pre;
  for (const auto& [name, addresses] : hosts->predefined.entries) {
    pre[name].assign(addresses.begin(), addresses.end());
  }
  return {makeHostsTransport(paths, pre), nullptr};
}

// Its own ranges, else the older global object's, else the usual IPv4 range.
BuiltServer buildFakeIp(const ServerEntry& e) {
  std::string r4, r6;
  if (const auto* f = e.entry.as<option::FakeIpDnsServerOptions>()) {
    r4 = f->inet4Range, r6 = f->inet6Range;
  }
  if (r4.empty() && r6.empty()) r4 = e.fakeIp4, r6 = e.fakeIp6;
  if (r4.empty() && r6.empty()) r4 = "198.18.0.0/15";
  try {
    return {nullptr, std::make_shared<FakeIpPool>(r4, r6)};
  } catch (const std::exception& x) {
    throw std::runtime_error(e.path + ": " + x.what());
  }
}

// "rcode://<name>" in the address form: every query gets that answer code.
BuiltServer buildRcode(const ServerEntry& e) {
  auto code = rcodeFromName(e.host);
  if (!code) throw std::runtime_error(e.path + ".address: unknown answer code " + e.host);
  return {makeRcodeTransport(*code), nullptr};
}

// The members of each server form this router runs; every other member a server sets is refused.
option::KeySet remoteKeys(std::initializer_list<const char*> own) {
  option::KeySet keys(adapter::dialerKeys().begin(), adapter::dialerKeys().end());
  keys.insert({"server", "server_port", "domain_resolver"});
  for (const char* k : own) keys.insert(k);
  return keys;
}

// "prefer_go" picks a resolver implementation of another platform: the system's is the one here.
// The system resolver sends its queries itself, over the machine's own network; the builders
// still name the direct outbound and a resolver for it, which change nothing there.
const option::KeySet kLocalKeys{"prefer_go", "detour", "domain_resolver"};
const option::KeySet kHostsKeys{"path", "predefined"};
const option::KeySet kPlainKeys = remoteKeys({});
const option::KeySet kTlsKeys = remoteKeys({"tls"});
const option::KeySet kHttpsKeys = remoteKeys({"tls", "path", "headers"});
const option::KeySet kFakeIpKeys{"inet4_range", "inet6_range"};
const option::KeySet kNoKeys;

// "rcode" exists only in the address form; "dhcp" would ask the network's DHCP server, which
// this platform's resolver gives no way to reach.
const ServerKind kKinds[] = {
    {"udp", kPlainKeys, buildUdp},
    {"tcp", kPlainKeys, buildTcp},
    {"tls", kTlsKeys, buildTls},
    {"quic", kTlsKeys, buildQuic},
    {"https", kHttpsKeys, buildHttps<false>},
    {"h3", kHttpsKeys, buildHttps<true>},
    {"local", kLocalKeys, buildLocal},
    {"hosts", kHostsKeys, buildHosts},
    {"fakeip", kFakeIpKeys, buildFakeIp},
    {"rcode", kNoKeys, buildRcode},
    {"dhcp", kNoKeys, nullptr},
};

}  // namespace

const ServerKind& serverKind(std::string_view type, const std::string& path) {
  for (const auto& kind : kKinds) {
    if (kind.type != type) continue;
    if (!kind.build) {
      throw std::runtime_error(path + ": DNS server type " + std::string(type) +
                               " is not supported on this platform");
    }
    return kind;
  }
  throw std::runtime_error(path + ".type: unknown DNS server type " + std::string(type));
}

const option::KeySet& addressFormKeys() {
  static const option::KeySet keys{"address",  "address_resolver", "address_strategy",
                                   "strategy", "detour",           "client_subnet"};
  return keys;
}

}  // namespace engine::dns
