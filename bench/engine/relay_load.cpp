// Loopback load of the relay benchmarks (run.sh): a byte server fast enough not to be the limit,
// and the clients that drive it directly or through a SOCKS5 proxy.
//   engine_relay_load serve PORT THREADS
//       serves 127.0.0.1:PORT with THREADS epoll loops (one SO_REUSEPORT socket each) until
//       killed. A client sends one request of 9 bytes, an operation and a big-endian count:
//       'D' the server sends COUNT bytes and shuts its write side down; 'U' it sinks COUNT bytes
//       and answers one byte.
//   engine_relay_load stream STREAMS BYTES PORT [PROXY_PORT]
//       STREAMS parallel downloads of BYTES each (all connected first, then started together);
//       prints the total bytes per second.
//   engine_relay_load churn CONNECTIONS PARALLEL BYTES PORT [PROXY_PORT]
//       CONNECTIONS connections, PARALLEL at a time, each opened, downloading BYTES, closed;
//       prints the elapsed milliseconds.
//   engine_relay_load idle CONNECTIONS PORT [PROXY_PORT]
//       opens CONNECTIONS connections, each passing one byte each way ('U' of one byte) and then
//       left open without traffic; prints "open" once all are, holds them until its standard
//       input ends, then closes them and exits.
// A failed connection ends the program with a message; run.sh bounds every run with timeout(1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kChunk = 256 * 1024;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "engine_relay_load: %s: %s\n", what.c_str(), std::strerror(errno));
  std::fflush(stderr);
  std::_Exit(1);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// ---- server ----

struct Conn {
  int fd;
  unsigned char head[9];
  std::size_t got = 0;  // bytes of the request read
  char op = 0;
  uint64_t left = 0;
};

void serveLoop(uint16_t port) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (::listen(ls, 4096) != 0) die("listen");
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  static const std::vector<char> zeros(kChunk, 'x');
  std::vector<char> sink(kChunk);
  epoll_event events[256];
  auto finish = [&](Conn* c) {
    ::close(c->fd);
    delete c;
  };
  // Runs a connection as far as its socket allows; false once it is done and freed.
  auto step = [&](Conn* c) -> bool {
    for (;;) {
      if (c->got < 9) {
        ssize_t n = ::recv(c->fd, c->head + c->got, 9 - c->got, 0);
        if (n == 0) return finish(c), false;
        if (n < 0) return errno == EAGAIN ? true : (finish(c), false);
        c->got += static_cast<std::size_t>(n);
        if (c->got < 9) continue;
        c->op = static_cast<char>(c->head[0]);
        c->left = 0;
        for (int i = 1; i < 9; ++i) c->left = (c->left << 8) | c->head[i];
        continue;
      }
      if (c->op == 'D') {
        while (c->left > 0) {
          ssize_t n =
              ::send(c->fd, zeros.data(), std::min<uint64_t>(c->left, kChunk), MSG_NOSIGNAL);
          if (n < 0) return errno == EAGAIN ? true : (finish(c), false);
          c->left -= static_cast<uint64_t>(n);
        }
        ::shutdown(c->fd, SHUT_WR);
        c->op = 'W';  // waits for the client's close
      }
      if (c->op == 'U') {
        while (c->left > 0) {
          ssize_t n = ::recv(c->fd, sink.data(), std::min<uint64_t>(c->left, kChunk), 0);
          if (n == 0) return finish(c), false;
          if (n < 0) return errno == EAGAIN ? true : (finish(c), false);
          c->left -= static_cast<uint64_t>(n);
        }
        char done = 'k';
        if (::send(c->fd, &done, 1, MSG_NOSIGNAL) != 1) return finish(c), false;
        c->op = 'W';
      }
      if (c->op == 'W') {
        ssize_t n = ::recv(c->fd, sink.data(), sink.size(), 0);
        if (n > 0) continue;
        if (n < 0 && errno == EAGAIN) return true;
        return finish(c), false;
      }
      return finish(c), false;  // unknown operation
    }
  };
  for (;;) {
    int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Conn*>(events[i].data.ptr);
      if (!c) {
        for (;;) {
          int fd = ::accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          auto* conn = new Conn{fd, {}};
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
          cev.data.ptr = conn;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
          step(conn);  // closing the descriptor also takes it out of the epoll set
        }
        continue;
      }
      step(c);
    }
  }
}

// ---- clients ----

void sendAll(int fd, const void* p, std::size_t n) {
  const char* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t k = ::send(fd, b, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      die("send");
    }
    b += k;
    n -= static_cast<std::size_t>(k);
  }
}

void recvAll(int fd, void* p, std::size_t n) {
  char* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t k = ::recv(fd, b, n, 0);
    if (k == 0) {
      errno = ECONNRESET;
      die("recv: closed early");
    }
    if (k < 0) {
      if (errno == EINTR) continue;
      die("recv");
    }
    b += k;
    n -= static_cast<std::size_t>(k);
  }
}

// Connects to the server, through the SOCKS5 proxy when `proxy` is set.
int dial(uint16_t port, uint16_t proxy) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = loopback(proxy ? proxy : port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  if (proxy) {
    // Greeting and request in two steps: some servers read only the greeting at first.
    sendAll(fd, "\x05\x01\x00", 3);
    unsigned char choice[2];
    recvAll(fd, choice, 2);
    unsigned char req[10] = {5,
                             1,
                             0,
                             1,
                             127,
                             0,
                             0,
                             1,
                             static_cast<unsigned char>(port >> 8),
                             static_cast<unsigned char>(port & 0xff)};
    sendAll(fd, req, sizeof req);
    unsigned char reply[10];
    recvAll(fd, reply, sizeof reply);
    if (reply[1] != 0) {
      errno = ECONNREFUSED;
      die("refused by the proxy");
    }
  }
  return fd;
}

void request(int fd, char op, uint64_t count) {
  unsigned char h[9];
  h[0] = static_cast<unsigned char>(op);
  for (int i = 0; i < 8; ++i) h[8 - i] = static_cast<unsigned char>(count >> (8 * i));
  sendAll(fd, h, sizeof h);
}

// Reads until the server's end; returns the bytes read.
uint64_t drain(int fd, std::vector<char>& buf) {
  uint64_t total = 0;
  for (;;) {
    ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
    if (k == 0) return total;
    if (k < 0) {
      if (errno == EINTR) continue;
      die("recv");
    }
    total += static_cast<uint64_t>(k);
  }
}

int stream(int streams, uint64_t bytes, uint16_t port, uint16_t proxy) {
  std::barrier ready(streams + 1);
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&] {
      int fd = dial(port, proxy);
      std::vector<char> buf(kChunk);
      ready.arrive_and_wait();
      request(fd, 'D', bytes);
      total += drain(fd, buf);
      ::close(fd);
    });
  }
  ready.arrive_and_wait();
  auto start = std::chrono::steady_clock::now();
  for (auto& t : threads) t.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (total != bytes * static_cast<uint64_t>(streams)) {
    errno = EPROTO;
    die("short download: " + std::to_string(total.load()) + " bytes");
  }
  std::printf("%.0f\n", static_cast<double>(total) / s);
  return 0;
}

int churn(int connections, int parallel, uint64_t bytes, uint16_t port, uint16_t proxy) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < parallel; ++i) {
    threads.emplace_back([&] {
      std::vector<char> buf(64 * 1024);
      while (next.fetch_add(1) < connections) {
        int fd = dial(port, proxy);
        request(fd, 'D', bytes);
        if (drain(fd, buf) != bytes) {
          errno = EPROTO;
          die("short download");
        }
        ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f\n", ms);
  return 0;
}

int idle(int connections, uint16_t port, uint16_t proxy) {
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(connections));
  for (int i = 0; i < connections; ++i) {
    int fd = dial(port, proxy);
    request(fd, 'U', 1);
    sendAll(fd, "u", 1);
    char done;
    recvAll(fd, &done, 1);
    fds.push_back(fd);
  }
  std::printf("open\n");
  std::fflush(stdout);
  char sink[256];
  while (::read(0, sink, sizeof sink) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

uint16_t portArg(const char* s) { return static_cast<uint16_t>(std::atoi(s)); }

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) {
    uint16_t port = portArg(argv[2]);
    int threads = std::max(1, std::atoi(argv[3]));
    std::vector<std::thread> loops;
    for (int i = 0; i < threads; ++i) loops.emplace_back(serveLoop, port);
    for (auto& t : loops) t.join();
    return 0;
  }
  if (mode == "stream" && (argc == 5 || argc == 6)) {
    return stream(std::max(1, std::atoi(argv[2])), std::strtoull(argv[3], nullptr, 10),
                  portArg(argv[4]), argc == 6 ? portArg(argv[5]) : 0);
  }
  if (mode == "churn" && (argc == 6 || argc == 7)) {
    return churn(std::atoi(argv[2]), std::max(1, std::atoi(argv[3])),
                 std::strtoull(argv[4], nullptr, 10), portArg(argv[5]),
                 argc == 7 ? portArg(argv[6]) : 0);
  }
  if (mode == "idle" && (argc == 4 || argc == 5)) {
    return idle(std::atoi(argv[2]), portArg(argv[3]), argc == 5 ? portArg(argv[4]) : 0);
  }
  std::fprintf(
      stderr,
      "usage: engine_relay_load serve PORT THREADS | stream STREAMS BYTES PORT [PROXY_PORT]"
      " | churn CONNECTIONS PARALLEL BYTES PORT [PROXY_PORT]"
      " | idle CONNECTIONS PORT [PROXY_PORT]\n");
  return 2;
}
