// Opens streams and datagram connections towards a destination. Outbounds are dialers; dialer
// options (detour, bind interface, time-out, domain strategy) wrap one dialer in another.
#pragma once

#include <memory>

#include "engine/adapter/metadata.h"
#include "engine/adapter/stream.h"

namespace engine::adapter {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Connects a byte stream to `destination`; `metadata` describes the connection being carried.
  virtual Task<StreamPtr> dialTcp(const Socksaddr& destination, const Metadata& metadata) = 0;
  // Opens a datagram connection for the flow described by `metadata`.
  virtual Task<PacketConnPtr> listenPacket(const Socksaddr& destination,
                                           const Metadata& metadata) = 0;
};

using DialerPtr = std::shared_ptr<Dialer>;

}  // namespace engine::adapter
