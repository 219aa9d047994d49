// An instance under a small descriptor limit: it raises the soft limit to the hard one at start,
// an idle relayed connection holds only its two sockets (a splice pipe only while a chunk moves),
// so close to half the hard limit in idle connections is held while a new one is still served,
// and every payload relayed on the way arrives whole. The instance runs in a child process with
// the limit; the clients and the echoing target live in the test's own process.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/box.h"
#include "engine/testing/box_config.h"
#include "engine/testing/peers.h"

namespace engine::protocol {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr rlim_t kSoftLimit = 1000;
constexpr rlim_t kHardLimit = 2000;

// The instance in a forked child with the limits above, serving a mixed inbound on `port` until
// killed with the object.
class LimitedInstance {
 public:
  explicit LimitedInstance(uint16_t port) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    try {
      const rlimit rl{kSoftLimit, kHardLimit};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(2);
      const nlohmann::json config = {
          {"log", {{"disabled", true}}},
          {"inbounds",
           {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}}},
          {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}};
      auto box = Box::create(testing::configFrom(config));
      box->start();
      for (;;) ::pause();
    } catch (...) {
    }
    ::_exit(1);
  }
  ~LimitedInstance() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

std::string randomBytes(std::size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

std::string sha256(const std::string& s) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Whole reads and writes on a blocking socket with bounded waits (SO_RCVTIMEO, SO_SNDTIMEO): a proxy
// that stops answering fails the test instead of hanging it.
bool readExactly(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// A SOCKS5 connection through `proxyPort` to 127.0.0.1:`target`; false when the proxy did not
// grant it.
bool socksConnect(tcp::socket& s, uint16_t proxyPort, uint16_t target) {
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), proxyPort}, ec);
  if (ec) return false;
  const timeval bound{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  const char request[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(target >> 8),
                          static_cast<char>(target & 0xff)};
  char answer[2 + 10];
  return writeAll(s.native_handle(), request, sizeof request) &&
         readExactly(s.native_handle(), answer, sizeof answer) && answer[0] == 5 && answer[1] == 0 &&
         answer[3] == 0;
}

// Sends `payload` and reads its echo back; true when the echo hashes like what was sent.
bool echoesWhole(tcp::socket& s, const std::string& payload) {
  std::string back(payload.size(), '\0');
  std::thread writer([&] { writeAll(s.native_handle(), payload.data(), payload.size()); });
  const bool read = readExactly(s.native_handle(), back.data(), back.size());
  writer.join();
  return read && sha256(back) == sha256(payload);
}

TEST(ListenerDescriptorLimit, IdleConnectionsHoldOnlyTheirSocketsAndANewOneIsServed) {
  // This process holds both the clients' and the target's ends of every connection.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 4 * kHardLimit) GTEST_SKIP() << "descriptor limit too low: " << own.rlim_max;
  if (own.rlim_cur < 4 * kHardLimit) {
    own.rlim_cur = 4 * kHardLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  testing::EchoServer target;
  const uint16_t mixed = testing::freePort();
  LimitedInstance instance(mixed);
  ASSERT_TRUE(testing::waitForTcpPort(mixed, std::chrono::seconds(20)));
  ASSERT_TRUE(instance.running());

  // Each held connection first moves a payload large enough to go by splice, then stays idle.
  // Below the hard limit's half by a margin for the process's own files and busy pipes; well
  // above what the soft limit it was started with would allow.
  constexpr std::size_t kHeld = kHardLimit / 2 - 150;
  asio::io_context io;
  std::vector<tcp::socket> held;
  held.reserve(kHeld);
  for (std::size_t i = 0; i < kHeld; ++i) {
    held.emplace_back(io);
    ASSERT_TRUE(socksConnect(held.back(), mixed, target.port())) << "connection " << i << " not granted";
    ASSERT_TRUE(echoesWhole(held.back(), randomBytes(48 * 1024))) << "connection " << i;
  }

  // With all of them open, a new connection is served and carries a large payload whole, and so
  // do idle ones when they wake up.
  tcp::socket fresh(io);
  ASSERT_TRUE(socksConnect(fresh, mixed, target.port()));
  EXPECT_TRUE(echoesWhole(fresh, randomBytes(4 << 20)));
  EXPECT_TRUE(echoesWhole(held.front(), randomBytes(1 << 20)));
  EXPECT_TRUE(echoesWhole(held.back(), randomBytes(64 * 1024)));
  EXPECT_TRUE(instance.running());
}

}  // namespace
}  // namespace engine::protocol
