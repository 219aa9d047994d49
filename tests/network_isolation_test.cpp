// The test run never reaches another machine: `make test` runs it in a network namespace where
// only loopback is up (scripts/run-isolated). This test fails when that protection is missing,
// so a run that could leak traffic to public hosts says so instead of passing quietly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Documentation addresses: nobody answers there, and without a route the kernel refuses at once.
struct Destination {
  const char* address;
  int family;
};
constexpr Destination kDestinations[] = {{"192.0.2.1", AF_INET}, {"2001:db8::1", AF_INET6}};
constexpr int kPort = 9;  // discard

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Address addressOf(const Destination& d, std::uint16_t port) {
  Address a;
  if (d.family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, d.address, &v4->sin_addr);
    a.length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    inet_pton(AF_INET6, d.address, &v6->sin6_addr);
    a.length = sizeof(sockaddr_in6);
  }
  return a;
}

std::string outcome(int rc, int error) {
  return rc == 0 ? std::string("succeeded") : std::string(std::strerror(error));
}

constexpr const char* kHint =
    "the test run can reach the network; run the tests through `make test` or "
    "scripts/run-isolated, which give them a namespace with only loopback";

TEST(NetworkIsolation, TrafficOffLoopbackIsUnreachable) {
  for (const auto& d : kDestinations) {
    const Address to = addressOf(d, kPort);

    // Non-blocking, so a run with a route fails here at once rather than waiting for a handshake.
    int tcp = socket(d.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(tcp, 0) << std::strerror(errno);
    int rc = connect(tcp, to.get(), to.length);
    int error = errno;
    close(tcp);
    EXPECT_TRUE(rc == -1 && error == ENETUNREACH)
        << "TCP connect to " << d.address << ": " << outcome(rc, error) << "; " << kHint;

    int udp = socket(d.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0) << std::strerror(errno);
    const char payload[] = "x";
    rc = sendto(udp, payload, 1, 0, to.get(), to.length) == 1 ? 0 : -1;
    error = errno;
    close(udp);
    EXPECT_TRUE(rc == -1 && error == ENETUNREACH)
        << "UDP send to " << d.address << ": " << outcome(rc, error) << "; " << kHint;
  }
}

TEST(NetworkIsolation, LoopbackStillWorks) {
  // The namespace keeps loopback up: every peer the tests start listens there.
  for (const Destination d : {Destination{"127.0.0.1", AF_INET}, Destination{"::1", AF_INET6}}) {
    int listener = socket(d.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Port 0 picks a free one; read it back to connect.
    Address a = addressOf(d, 0);
    ASSERT_EQ(bind(listener, a.get(), a.length), 0) << d.address << ": " << std::strerror(errno);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a.storage), &a.length), 0);
    int client = socket(d.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    EXPECT_EQ(connect(client, a.get(), a.length), 0) << d.address << ": " << std::strerror(errno);
    close(client);
    close(listener);
  }
}

}  // namespace
