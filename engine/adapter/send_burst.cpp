#include "engine/adapter/send_burst.h"

#include <algorithm>
#include <array>
#include <cerrno>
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
        b.group.push_back({std::string_view(bytes).substr(items[j].offset, items[j].size), items[j].to});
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

std::size_t sendEach(int fd, std::span<const QueuedDatagram> datagrams, int& error) noexcept {
  constexpr std::size_t kBatch = 64;
  error = 0;
  std::size_t done = 0;
  while (done < datagrams.size()) {
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> msgs{};
    const std::size_t n = std::min(datagrams.size() - done, kBatch);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& d = datagrams[done + i];
      iov[i].iov_base = const_cast<char*>(d.data.data());
      iov[i].iov_len = d.data.size();
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(d.to.data());
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(d.to.size());
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int r = ::sendmmsg(fd, msgs.data(), unsigned(n), MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return done;
    }
    if (r == 0) {
      error = EAGAIN;
      return done;
    }
    done += std::size_t(r);
  }
  return done;
}

}  // namespace engine::adapter
