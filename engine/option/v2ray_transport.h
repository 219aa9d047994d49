// The stream transports a V2Ray-style outbound can run over: "http" (HTTP/2 or plain HTTP),
// "ws" (WebSocket), "quic", "grpc" and "httpupgrade". The "type" member picks the options record;
// an empty type means no transport (plain TCP).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "engine/option/duration.h"
#include "engine/option/listable.h"
#include "engine/option/string_map.h"

namespace engine::option {

// Header name to one or more values; a single value is written as a bare string.
struct HttpHeaders : StringMap<Listable<std::string>> {
  bool operator==(const HttpHeaders&) const = default;
};

struct HttpTransportOptions {
  Listable<std::string> host;
  std::string path;
  std::string method;
  HttpHeaders headers;
  Duration idleTimeout{};
  Duration pingTimeout{};
  bool operator==(const HttpTransportOptions&) const = default;
};

template <class V>
void describe(V& v, HttpTransportOptions& o) {
  v("host", o.host);
  v("path", o.path);
  v("method", o.method);
  v("headers", o.headers);
  v("idle_timeout", o.idleTimeout);
  v("ping_timeout", o.pingTimeout);
}

struct WebSocketTransportOptions {
  std::string path;
  HttpHeaders headers;
  std::uint32_t maxEarlyData = 0;
  std::string earlyDataHeaderName;
  bool operator==(const WebSocketTransportOptions&) const = default;
};

template <class V>
void describe(V& v, WebSocketTransportOptions& o) {
  v("path", o.path);
  v("headers", o.headers);
  v("max_early_data", o.maxEarlyData);
  v("early_data_header_name", o.earlyDataHeaderName);
}

struct QuicTransportOptions {
  bool operator==(const QuicTransportOptions&) const = default;
};

template <class V>
void describe(V&, QuicTransportOptions&) {}

struct GrpcTransportOptions {
  std::string serviceName;
  Duration idleTimeout{};
  Duration pingTimeout{};
  bool permitWithoutStream = false;
  bool operator==(const GrpcTransportOptions&) const = default;
};

template <class V>
void describe(V& v, GrpcTransportOptions& o) {
  v("service_name", o.serviceName);
  v("idle_timeout", o.idleTimeout);
  v("ping_timeout", o.pingTimeout);
  v("permit_without_stream", o.permitWithoutStream);
}

struct HttpUpgradeTransportOptions {
  std::string host;
  std::string path;
  HttpHeaders headers;
  bool operator==(const HttpUpgradeTransportOptions&) const = default;
};

template <class V>
void describe(V& v, HttpUpgradeTransportOptions& o) {
  v("host", o.host);
  v("path", o.path);
  v("headers", o.headers);
}

struct V2RayTransportOptions {
  using Variant =
      std::variant<std::monostate, HttpTransportOptions, WebSocketTransportOptions,
                   QuicTransportOptions, GrpcTransportOptions, HttpUpgradeTransportOptions>;
  std::string type;  // "" = none
  Variant options;
  bool empty() const { return type.empty(); }
  bool operator==(const V2RayTransportOptions&) const = default;
};

}  // namespace engine::option
