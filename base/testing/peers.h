// Test helpers (header-only, for the test programs of every layer): free loopback ports, temporary
// directories (base/testing/temp_dir.h), real peer processes (python3 http.server, microsocks and
// the programs a test names) started on loopback and stopped with the fixture, curl runs, and a
// tiny blocking HTTP client for the API.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/testing/temp_dir.h"

extern char** environ;

namespace base::testing {

// A loopback port free for both TCP and UDP. Ports come from below the kernel's ephemeral range
// (which bind to port 0 and every outgoing connection draw from), from a starting point of this
// process's own, so a port handed out here is not taken meanwhile by a listener or a peer of
// another test running in parallel that asked the kernel for any port.
inline uint16_t freePort() {
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
  boost::asio::io_context io;
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  for (int tries = 0; tries < 2000; ++tries) {
    const auto port = static_cast<uint16_t>(20000 + next.fetch_add(1) % 12000);
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor tcp(io);
    tcp.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) tcp.bind({loopback, port}, ec);
    if (ec) continue;
    boost::asio::ip::udp::socket udp(io);
    udp.open(boost::asio::ip::udp::v4(), ec);
    if (!ec) udp.bind({loopback, port}, ec);
    if (!ec) return port;
  }
  throw std::runtime_error("no free loopback port");
}

// A port as text, for addresses and command lines.
inline std::string portText(uint16_t port) { return std::to_string(port); }

inline bool canConnect(uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Polls `done` every few milliseconds for up to `limit` (waiting for a peer to come up or for
// connections to wind down; nothing here checks a timer).
template <typename F>
bool waitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Waits until something accepts TCP connections on 127.0.0.1:port (a peer starting up).
inline bool waitForTcpPort(uint16_t port,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return waitFor([port] { return canConnect(port); }, limit);
}

// A peer program run for the life of the object (killed and reaped when it goes); its standard
// output and error go to `logPath`.
class Process {
 public:
  explicit Process(std::vector<std::string> argv, const std::string& logPath = "/dev/null") {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  bool running() {
    int st;
    if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

inline bool programExists(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// python3 -m http.server serving `dir` on a free loopback port. The interpreter's start-up takes
// seconds on a loaded machine: the wait is for the port to accept or the server to end, with a
// bound far beyond any start-up; a server that ended (the port taken meanwhile) is started again
// on another port.
class HttpServer {
 public:
  explicit HttpServer(const std::string& dir) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = freePort();
      proc_ = std::make_unique<Process>(
          std::vector<std::string>{"python3", "-m", "http.server", "--bind", "127.0.0.1",
                                   "--directory", dir, std::to_string(port_)});
      waitFor([&] { return canConnect(port_) || !proc_->running(); }, std::chrono::seconds(120));
      if (canConnect(port_)) return;
    }
    throw std::runtime_error("http.server did not start");
  }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<Process> proc_;
};

class Microsocks {
 public:
  explicit Microsocks(std::vector<std::string> extra = {}) : port_(freePort()) {
    std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Process>(argv);
    if (!waitFor([&] { return canConnect(port_); }))
      throw std::runtime_error("microsocks did not start");
  }
  uint16_t port() const { return port_; }
  void stop() { proc_.reset(); }

 private:
  uint16_t port_;
  std::unique_ptr<Process> proc_;
};

// A TCP server in a thread of its own that echoes what it reads until the peer ends.
class EchoServer {
 public:
  // A non-empty `greeting` is sent on every accepted connection before anything is read, as a
  // server that speaks first does.
  explicit EchoServer(std::string greeting = "")
      : greeting_(std::move(greeting)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    void read() {
      socket.async_read_some(
          boost::asio::buffer(buf),
          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            if (ec) return;
            boost::asio::async_write(self->socket, boost::asio::buffer(self->buf, n),
                                     [self](boost::system::error_code ec2, std::size_t) {
                                       if (!ec2) self->read();
                                     });
          });
    }
    boost::asio::ip::tcp::socket socket;
    char buf[4096];
  };
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      auto conn = std::make_shared<Conn>(std::move(s));
      if (greeting_.empty()) {
        conn->read();
      } else {
        boost::asio::async_write(conn->socket, boost::asio::buffer(greeting_),
                                 [conn](boost::system::error_code ec2, std::size_t) {
                                   if (!ec2) conn->read();
                                 });
      }
      accept();
    });
  }
  std::string greeting_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs a command line built by the test itself (no outside input) and captures stdout.
inline RunResult run(const std::string& command) {
  RunResult r;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The SHA-256 of the file at `path` (a path the test made), in hex; empty when it cannot be read.
inline std::string sha256OfFile(const std::string& path) {
  auto r = run("sha256sum '" + path + "'");
  return r.status == 0 ? r.out.substr(0, r.out.find(' ')) : std::string();
}

inline RunResult curl(const std::string& args) {
  return run("curl -sS --noproxy '' --max-time 10 " + args);
}

struct HttpReply {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 request with Connection: close to 127.0.0.1:port.
inline HttpReply httpRequest(uint16_t port, const std::string& method, const std::string& target,
                             const std::string& headers = {}, const std::string& body = {}) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  std::string req = method + " " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  boost::asio::write(s, boost::asio::buffer(req));
  std::string resp;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (n) resp.append(buf, n);
    if (ec) break;
  }
  HttpReply r;
  if (resp.size() > 12) r.status = std::stoi(resp.substr(9, 3));
  auto at = resp.find("\r\n\r\n");
  if (at != std::string::npos) r.body = resp.substr(at + 4);
  return r;
}

inline std::string describeFds() {
  std::string out;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += e.path().filename().string() + "->" +
           std::filesystem::read_symlink(e.path(), ec).string() + " ";
  }
  return out;
}

inline std::size_t openFds() {
  std::size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace base::testing
