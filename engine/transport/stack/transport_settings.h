// The "transport" object of vmess, vless and trojan outbounds: the layer carried inside TLS
// (or directly over TCP) that the protocol's bytes travel in.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace engine::adapter {
class DnsResolver;
}

namespace engine::transport {

struct TransportSettings {
  std::string type;  // "" (none), "ws", "httpupgrade", "http", "grpc", "quic"
  std::string host;  // ws / httpupgrade Host header (ws takes it from headers["Host"] too)
  std::vector<std::string> hosts;  // http: host names, one picked per connection
  std::string path;
  std::string method;  // http
  std::map<std::string, std::string> headers;
  uint32_t maxEarlyData = 0;        // ws: bytes of the first write sent with the handshake
  std::string earlyDataHeaderName;  // ws: header carrying them; empty: appended to the path
  std::string serviceName;          // grpc
  // http over TLS (HTTP/2), grpc: PING health check after this long without frames (0: off),
  // answer time limit. HTTP/1.1 has no PING: without TLS the http transport has no health check.
  std::chrono::milliseconds idleTimeout{0};
  std::chrono::milliseconds pingTimeout{0};
  // quic: finds the server's address when it is a name (null: the system's resolver).
  adapter::DnsResolver* resolver = nullptr;
};

}  // namespace engine::transport
