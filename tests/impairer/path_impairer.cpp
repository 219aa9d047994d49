// vex-path-impairer: a bad network path for the transfer-integrity tests, where the kernel has no
// netem. Packets an iptables NFQUEUE rule hands it are passed on late, some later than the ones
// behind them (reordered), and some a second time (a copy sent through a raw socket with a mark
// the rule leaves alone). Runs in a network namespace the test made, until killed.
//
// usage: vex-path-impairer QUEUE DELAY_MS REORDER_PERCENT DUPLICATE_PERCENT MARK SEED
//   DELAY_MS          every packet waits this long (0: none)
//   REORDER_PERCENT   of the packets wait 1 to 4 ms more, so later ones overtake them
//   DUPLICATE_PERCENT of the packets are sent twice (the copy marked MARK; 0: none)
#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
  Clock::time_point due;
  uint32_t id;
  bool operator>(const Held& o) const { return due > o.due; }
};

struct Impairer {
  std::chrono::milliseconds delay{0};
  int reorderPercent = 0, duplicatePercent = 0;
  std::mt19937 rng;
  int raw4 = -1, raw6 = -1;
  nfq_q_handle* queue = nullptr;
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held;

  bool chance(int percent) { return percent > 0 && int(rng() % 100) < percent; }

  // A copy of the packet, sent as it is (the IP header included) through the raw socket.
  void duplicate(const unsigned char* data, int len) {
    if (len < 20) return;
    const bool v6 = (data[0] >> 4) == 6;
    if (v6 && len >= 40) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      std::memcpy(&to.sin6_addr, data + 24, 16);
      (void)!::sendto(raw6, data, size_t(len), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else if (!v6) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, data + 16, 4);
      (void)!::sendto(raw4, data, size_t(len), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  void take(nfq_data* nfa) {
    auto* ph = nfq_get_msg_packet_hdr(nfa);
    if (!ph) return;
    const uint32_t id = ntohl(ph->packet_id);
    unsigned char* data = nullptr;
    const int len = nfq_get_payload(nfa, &data);
    if (len > 0 && chance(duplicatePercent)) duplicate(data, len);
    auto wait = delay;
    if (chance(reorderPercent)) wait += std::chrono::milliseconds(1 + rng() % 4);
    if (wait.count() == 0) {
      nfq_set_verdict(queue, id, NF_ACCEPT, 0, nullptr);
      return;
    }
    held.push({Clock::now() + wait, id});
  }

  void releaseDue() {
    const auto now = Clock::now();
    while (!held.empty() && held.top().due <= now) {
      nfq_set_verdict(queue, held.top().id, NF_ACCEPT, 0, nullptr);
      held.pop();
    }
  }
};

int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* self) {
  static_cast<Impairer*>(self)->take(nfa);
  return 0;
}

int rawSocket(int family, unsigned mark) {
  int fd = ::socket(family, SOCK_RAW, IPPROTO_RAW);
  if (fd >= 0 && mark) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s QUEUE DELAY_MS REORDER_PERCENT DUPLICATE_PERCENT MARK SEED\n",
                 argv[0]);
    return 2;
  }
  Impairer imp;
  const auto queueNum = uint16_t(std::atoi(argv[1]));
  imp.delay = std::chrono::milliseconds(std::atoi(argv[2]));
  imp.reorderPercent = std::atoi(argv[3]);
  imp.duplicatePercent = std::atoi(argv[4]);
  const auto mark = unsigned(std::strtoul(argv[5], nullptr, 0));
  imp.rng.seed(unsigned(std::strtoul(argv[6], nullptr, 0)));
  if (imp.duplicatePercent > 0) {
    imp.raw4 = rawSocket(AF_INET, mark);
    imp.raw6 = rawSocket(AF_INET6, mark);
    if (imp.raw4 < 0 || imp.raw6 < 0) {
      std::perror("raw socket");
      return 1;
    }
  }
  nfq_handle* h = nfq_open();
  if (!h) {
    std::perror("nfq_open");
    return 1;
  }
  imp.queue = nfq_create_queue(h, queueNum, &onPacket, &imp);
  if (!imp.queue || nfq_set_mode(imp.queue, NFQNL_COPY_PACKET, 0xffff) < 0) {
    std::perror("nfq_create_queue");
    return 1;
  }
  nfq_set_queue_maxlen(imp.queue, 8192);
  // The path loses only what the test asks for: a packet the queue or this program's socket has
  // no room for (a busy machine, a burst) goes on unimpaired instead of being dropped.
  nfq_set_queue_flags(imp.queue, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN);
  const int fd = nfq_fd(h);
  const int socketBuffer = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &socketBuffer, sizeof socketBuffer);
  // Seen by the test: the queue is bound, packets may come.
  std::puts("ready");
  std::fflush(stdout);
  std::vector<char> buf(1 << 17);
  for (;;) {
    int timeout = -1;
    if (!imp.held.empty()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(imp.held.top().due - Clock::now());
      timeout = int(std::max<long>(0, left.count()));
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout);
    if (r > 0) {
      for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0)
          break;  // ENOBUFS: what the socket could not hold went on unimpaired (fail-open)
        nfq_handle_packet(h, buf.data(), int(n));
      }
    }
    imp.releaseDue();
  }
}
