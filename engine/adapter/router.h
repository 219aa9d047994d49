// The router matches rules against a connection's Metadata, runs their actions and relays the
// connection through the chosen outbound, counting its bytes.
#pragma once

#include "engine/adapter/metadata.h"
#include "engine/adapter/stream.h"

namespace engine::adapter {

class Router {
 public:
  virtual ~Router() = default;
  // Takes ownership of an accepted stream and carries it until either side ends.
  virtual Task<void> routeConnection(StreamPtr stream, Metadata metadata) = 0;
  // Takes ownership of an accepted datagram flow and carries it until it goes idle or closes.
  virtual Task<void> routePacketConnection(PacketConnPtr conn, Metadata metadata) = 0;
};

}  // namespace engine::adapter
