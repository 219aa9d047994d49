// The router matches rules against a connection's Metadata, runs their actions and relays the
// connection through the chosen outbound, counting its bytes.
#pragma once

#include <exception>
#include <functional>

#include "engine/adapter/metadata.h"
#include "engine/adapter/stream.h"

namespace engine::adapter {

// How an inbound answers its client once the router knows the outcome of the dial (a SOCKS or
// HTTP CONNECT reply): called with null on success, with the failure otherwise, before any
// relayed byte. A reply that throws ends the connection.
using ConnectReply = std::function<Task<void>(Stream& client, std::exception_ptr failure)>;

class Router {
 public:
  virtual ~Router() = default;
  // Takes ownership of an accepted stream and carries it until either side ends.
  virtual Task<void> routeConnection(StreamPtr stream, Metadata metadata) = 0;
  // As above, answering the client through `reply` once the outbound is connected or has failed.
  // The default replies success at once and routes.
  virtual Task<void> routeConnection(StreamPtr stream, Metadata metadata, ConnectReply reply) {
    if (reply) co_await reply(*stream, nullptr);
    co_await routeConnection(std::move(stream), std::move(metadata));
  }
  // Takes ownership of an accepted datagram flow and carries it until it goes idle or closes.
  virtual Task<void> routePacketConnection(PacketConnPtr conn, Metadata metadata) = 0;
};

}  // namespace engine::adapter
