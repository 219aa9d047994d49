#include "engine/transport/stack/layer_options.h"

#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace engine::transport {

namespace {

// Throws "not supported: <prefix><key>" for the first member of `record` that is set (differs
// from its empty value: every member of these records defaults to empty) and is not in `used`.
template <class Record>
void refuseUnusedMembers(const Record& record, const std::set<std::string, std::less<>>& used,
                         std::string_view prefix) {
  auto check = [&](std::string_view key, const auto& member) {
    using Member = std::decay_t<decltype(member)>;
    if (!(member == Member{}) && !used.contains(key)) {
      throw std::invalid_argument("not supported: " + std::string(prefix) + std::string(key));
    }
  };
  describe(check, const_cast<Record&>(record));
}

void copyHeaders(const option::HttpHeaders& from, std::map<std::string, std::string>& to) {
  for (const auto& [name, values] : from.entries) {
    std::string joined;
    for (const auto& v : values) joined += (joined.empty() ? "" : ", ") + v;
    to[name] = joined;
  }
}

IntRange rangeOf(const std::string& text, IntRange fallback, const char* field) {
  if (text.empty()) return fallback;
  try {
    return IntRange::parse(text);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("tls.") + field + ": " + e.what());
  }
}

std::chrono::milliseconds millis(option::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// The members of the "tls" record the TLS client runs, by JSON key.
const std::set<std::string, std::less<>>& usedTlsKeys() {
  // Not run: "cipher_suites", "curve_preferences", "fragment_fallback_delay".
  static const std::set<std::string, std::less<>> keys{"enabled",
                                                       "disable_sni",
                                                       "server_name",
                                                       "insecure",
                                                       "alpn",
                                                       "min_version",
                                                       "max_version",
                                                       "certificate",
                                                       "certificate_path",
                                                       "certificate_public_key_sha256",
                                                       "certificate_sha256",
                                                       "fragment",
                                                       "record_fragment",
                                                       "ech",
                                                       "utls",
                                                       "tls_fragment",
                                                       "tls_tricks",
                                                       "reality"};
  return keys;
}

// The members of "tls.ech" the own client runs. The configuration comes from the entry
// ("config", "config_path"): "query_server_name" names the HTTPS record a configuration would be
// asked from when the entry has none, so with one it names nothing that is asked (and ECH without
// one is refused by the client). The two deprecated members are documented as having no effect
// any more, and have none here.
const std::set<std::string, std::less<>>& usedEchKeys() {
  static const std::set<std::string, std::less<>> keys{"enabled",
                                                       "config",
                                                       "config_path",
                                                       "query_server_name",
                                                       "pq_signature_schemes_enabled",
                                                       "dynamic_record_sizing_disabled"};
  return keys;
}

}  // namespace

TlsSettings tlsSettingsFrom(const option::OutboundTlsOptions& o) {
  refuseUnusedMembers(o, usedTlsKeys(), "tls.");
  TlsSettings s;
  s.enabled = o.enabled;
  s.serverName = o.serverName;
  s.disableSni = o.disableSni;
  s.insecure = o.insecure;
  s.alpn.assign(o.alpn.begin(), o.alpn.end());
  s.minVersion = o.minVersion;
  s.maxVersion = o.maxVersion;
  for (const auto& line : o.certificate) s.certificate += line + "\n";
  s.certificatePath = o.certificatePath;
  s.certificatePublicKeySha256.assign(o.certificatePublicKeySha256.begin(),
                                      o.certificatePublicKeySha256.end());
  s.certificateSha256.assign(o.certificateSha256.begin(), o.certificateSha256.end());
  s.fragment = o.fragment || o.tlsFragment.enabled;
  s.recordFragment = o.recordFragment;
  s.fragmentSize = rangeOf(o.tlsFragment.size, s.fragmentSize, "tls_fragment.size");
  s.fragmentSleepMs = rangeOf(o.tlsFragment.sleep, s.fragmentSleepMs, "tls_fragment.sleep");
  s.mixedCaseSni = o.tlsTricks.mixedCaseSni;
  if (!o.tlsTricks.paddingSize.empty()) {
    rangeOf(o.tlsTricks.paddingSize, {}, "tls_tricks.padding_size");
    s.padding = true;
  }
  s.utls = o.utls.enabled;
  s.fingerprint = o.utls.fingerprint;
  s.reality = o.reality.enabled;
  s.realityPublicKey = o.reality.publicKey;
  s.realityShortId = o.reality.shortId;
  refuseUnusedMembers(o.ech, usedEchKeys(), "tls.ech.");
  s.ech = o.ech.enabled;
  for (const auto& line : o.ech.config) s.echConfig += line + "\n";
  s.echConfigPath = o.ech.configPath;
  return s;
}

TransportSettings transportSettingsFrom(const option::V2RayTransportOptions& o) {
  // Every member of the records below reaches the transports, except gRPC's
  // "permit_without_stream": it lets keep-alive pings run on a connection without streams, and
  // every connection here carries exactly one stream for its whole life, so there is nothing
  // for it to change.
  TransportSettings s;
  s.type = o.type;
  if (const auto* ws = std::get_if<option::WebSocketTransportOptions>(&o.options)) {
    s.path = ws->path;
    copyHeaders(ws->headers, s.headers);
    s.maxEarlyData = ws->maxEarlyData;
    s.earlyDataHeaderName = ws->earlyDataHeaderName;
  } else if (const auto* up = std::get_if<option::HttpUpgradeTransportOptions>(&o.options)) {
    s.host = up->host;
    s.path = up->path;
    copyHeaders(up->headers, s.headers);
  } else if (const auto* http = std::get_if<option::HttpTransportOptions>(&o.options)) {
    s.hosts.assign(http->host.begin(), http->host.end());
    s.path = http->path;
    s.method = http->method;
    copyHeaders(http->headers, s.headers);
    s.idleTimeout = millis(http->idleTimeout);
    s.pingTimeout = millis(http->pingTimeout);
  } else if (const auto* grpc = std::get_if<option::GrpcTransportOptions>(&o.options)) {
    s.serviceName = grpc->serviceName;
    s.idleTimeout = millis(grpc->idleTimeout);
    s.pingTimeout = millis(grpc->pingTimeout);
  }
  return s;
}

}  // namespace engine::transport
