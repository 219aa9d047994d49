// Copies a UDP flow's datagrams both ways, each to the address it was read with: client to remote
// counts as upload, remote to client as download, counted as soon as it is read. The flow ends
// when either side fails or is closed, or when no datagram has passed either way for the idle
// time-out; then both sides are closed. The idle time is measured on the clock given, so tests
// move it by hand.
#pragma once

#include <chrono>
#include <cstddef>

#include "engine/adapter/clock.h"
#include "engine/adapter/stream.h"
#include "engine/route/relay.h"

namespace engine::route {

struct PacketRelaySettings {
  std::size_t bufferSize = 64 * 1024;  // one datagram, per direction
  std::chrono::milliseconds idleTimeout{60'000};
  const adapter::Clock* clock = &adapter::systemClock();
};

// Both connections must belong to the calling coroutine's executor, which runs one handler at a
// time; they and `callbacks` stay valid until the task ends. Never throws for the flow's end.
adapter::Task<void> relayPackets(adapter::PacketConn& client, adapter::PacketConn& remote,
                                 const PacketRelaySettings& settings,
                                 const RelayCallbacks& callbacks);

}  // namespace engine::route
