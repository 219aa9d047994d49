#include "engine/exec/send_burst.h"

#include <string>
#include <vector>

namespace engine::adapter {

namespace {

struct Item {
  BurstSocket* socket;
  std::shared_ptr<void> keep;
  std::size_t offset, size;
  boost::asio::ip::udp::endpoint to;
};

// The open burst of this thread; its storage is kept for the next one.
struct Burst {
  int depth = 0;
  std::string bytes;
  std::vector<Item> items;
  std::vector<QueuedDatagram> group;
};

thread_local Burst tBurst;

}  // namespace

SendBurst::SendBurst() noexcept { ++tBurst.depth; }

SendBurst::~SendBurst() {
  Burst& b = tBurst;
  if (b.depth > 1) {
    --b.depth;
    return;
  }
  // The burst stays open while its datagrams go: what a socket queues meanwhile goes next round.
  std::vector<Item> items;
  std::string bytes;
  while (!b.items.empty()) {
    items.swap(b.items);
    bytes.swap(b.bytes);
    // Each socket gets its own datagrams in their order (a burst holds one or two sockets).
    for (std::size_t i = 0; i < items.size(); ++i) {
      BurstSocket* s = items[i].socket;
      if (!s) continue;
      b.group.clear();
      for (std::size_t j = i; j < items.size(); ++j) {
        if (items[j].socket != s) continue;
        b.group.push_back(
            {std::string_view(bytes).substr(items[j].offset, items[j].size), items[j].to});
        items[j].socket = nullptr;
      }
      s->sendQueued(b.group);
    }
    items.clear();  // drops the keep-alives
    bytes.clear();
  }
  // The storage stays for the next burst.
  b.items.swap(items);
  b.bytes.swap(bytes);
  b.group.clear();
  --b.depth;
}

bool SendBurst::queue(BurstSocket& socket, std::shared_ptr<void> keep, std::string_view datagram,
                      const boost::asio::ip::udp::endpoint& to) {
  Burst& b = tBurst;
  if (b.depth == 0) return false;
  b.items.push_back({&socket, std::move(keep), b.bytes.size(), datagram.size(), to});
  b.bytes.append(datagram);
  return true;
}

}  // namespace engine::adapter
