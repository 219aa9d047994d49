// Resource limits of one engine instance. The memory-limit mode lowers them: smaller relay
// buffers and fewer kept idle, tighter handshake time-outs. Splice pipes keep their size in both
// modes: a pipe is held only while a chunk moves through it and holds no data pages when empty,
// while a smaller one costs a bulk stream more system calls per byte. Neither mode refuses a
// connection by count: an inbound that runs short of descriptors stops accepting for a while
// (back-pressure, the clients wait in the kernel's backlog) and says so in the log.
#pragma once

#include <chrono>
#include <cstddef>

namespace engine::adapter {

struct Limits {
  std::size_t relayBufferSize = 128 * 1024;  // bytes per direction while a connection starts
  std::size_t relayPipeSize = 256 * 1024;    // bytes a splice pipe of a bulk direction holds
  std::size_t relayPoolKeep = 64;            // idle buffers and pipes kept for reuse
  std::size_t udpBufferSize = 64 * 1024;     // one datagram
  // Connections an inbound serves at once before it stops accepting until some end; 0: as many
  // as the process's descriptor limit leaves room for.
  std::size_t connectionBudget = 0;
  std::chrono::milliseconds handshakeTimeout{10'000};  // inbound handshakes and proxy replies
  std::chrono::milliseconds connectTimeout{10'000};    // dial time-out when none is configured
  std::chrono::milliseconds udpIdleTimeout{60'000};    // a UDP flow without traffic ends

  static Limits normal() { return {}; }
  static Limits memoryLimited() {
    Limits l;
    l.relayBufferSize = 16 * 1024;
    l.relayPoolKeep = 16;
    l.handshakeTimeout = std::chrono::milliseconds(5'000);
    l.udpIdleTimeout = std::chrono::milliseconds(30'000);
    return l;
  }
};

}  // namespace engine::adapter
