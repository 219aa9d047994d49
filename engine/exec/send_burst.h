// Datagrams sent while a receive loop works through a burst it read. Without it every answer
// costs a system call of its own and, on a loopback or a busy machine, a wake-up of the peer per
// datagram; inside a SendBurst the sockets queue them instead, and the burst's end hands each
// socket its datagrams together (sendmmsg). Bursts are per thread and never span a suspension:
// open one in plain code between two awaits.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

namespace engine::adapter {

// One queued datagram as its socket gets it back at the end of the burst.
struct QueuedDatagram {
  std::string_view data;
  boost::asio::ip::udp::endpoint to;
};

// A socket that can take the datagrams queued for it in one go.
class BurstSocket {
 public:
  virtual ~BurstSocket() = default;
  // Sends `datagrams` in their order; what cannot go now is the socket's to handle.
  virtual void sendQueued(std::span<const QueuedDatagram> datagrams) noexcept = 0;
};

class SendBurst {
 public:
  SendBurst() noexcept;
  ~SendBurst();  // sends what was queued (the outermost of nested bursts does)
  SendBurst(const SendBurst&) = delete;
  SendBurst& operator=(const SendBurst&) = delete;

  // Queues `datagram` for `socket` (kept alive by `keep` until the burst ends) when a burst is
  // open on this thread; false: none is, send it now.
  static bool queue(BurstSocket& socket, std::shared_ptr<void> keep, std::string_view datagram,
                    const boost::asio::ip::udp::endpoint& to);
};

}  // namespace engine::adapter
