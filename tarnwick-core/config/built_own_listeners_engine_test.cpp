// The core's local inbounds as the engine runs them: a connection bound for one of the instance's
// own listening addresses (the mixed port, the local DNS port over TCP and UDP, the API
// controller, a UDP association's socket) is refused once, with one log line, instead of going
// back in through that listener again and again. The profile sends private addresses direct, as
// many do.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/testing/peers.h"
#include "base/testing/temp_dir.h"
#include "engine/box.h"
#include "engine/testing/box_config.h"
#include "tarnwick-core/config/official_runtime.h"
#include "tarnwick-core/config/test_support.h"

namespace tarnwick::config {
namespace {

// A socket of `type` connected to 127.0.0.1:`port`, giving up on reads after 10 s.
int connectedSocket(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string readUntilClosed(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, std::size_t(n));
  return got;
}

// 127.0.0.1:`port` as a SOCKS5 address.
std::string socksAddress(uint16_t port) {
  std::string a("\x01\x7f\x00\x00\x01", 5);
  a.push_back(char(port >> 8));
  a.push_back(char(port & 0xff));
  return a;
}

// A SOCKS5 request of `command` for 127.0.0.1:`port` through the mixed port on `fd`: the reply.
std::string socksRequest(int fd, char command, uint16_t port) {
  const std::string req = std::string("\x05\x01\x00\x05", 4) + command + '\0' + socksAddress(port);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string reply(12, '\0');
  if (::recv(fd, reply.data(), reply.size(), MSG_WAITALL) != 12) return {};
  return reply;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t linesWith(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

TEST(BuiltOwnListeners, AConnectionToAnyListenerOfTheInstanceIsRefusedOnceAsALoop) {
  for (const bool everyAddress : {false, true}) {
    SCOPED_TRACE(everyAddress ? "listening on every address" : "listening on loopback");
    base::testing::TempDir dir;
    CoreOptions o = DefaultCoreOptions();
    o.MixedPort = base::testing::freePort();
    o.LocalDnsPort = base::testing::freePort();
    o.AllowConnectionFromLAN = everyAddress;
    o.RemoteDnsAddress = "udp://127.0.0.1";
    o.DirectDnsAddress = "udp://127.0.0.1";
    const std::string profile = R"({"outbounds":[{"type":"direct","tag":"direct"}],
        "route":{"rules":[{"ip_is_private":true,"outbound":"direct"}]}})";
    auto built = ParseOfficialRuntimeOptions(profile, &o);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    // The core's inbounds and rules as built; the log, the API controller and no cache file as
    // the test's directory wants them.
    nlohmann::json config = nlohmann::json::parse(testing::document(*built).dump());
    const std::string logFile = dir.file("box.log");
    const uint16_t apiPort = base::testing::freePort();
    config["log"] = {{"level", "info"}, {"output", logFile}};
    config["experimental"] = {
        {"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(apiPort)}}}};
    auto box = engine::Box::create(engine::testing::configFrom(config));
    box->start();

    const std::string http = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    auto throughMixedPort = [&](uint16_t target) {
      return [&, target] {
        const int fd = connectedSocket(SOCK_STREAM, o.MixedPort);
        ASSERT_GE(fd, 0);
        const std::string reply = socksRequest(fd, '\x01', target);
        ASSERT_EQ(reply.size(), 12u);
        EXPECT_NE(reply[3], 0) << "the CONNECT was granted";
        ::close(fd);
      };
    };
    std::vector<int> closeLater;
    // A datagram for 127.0.0.1:`target` (0: the association's own socket) through a UDP
    // association of the mixed port.
    auto throughAssociation = [&](uint16_t target) {
      return [&, target] {
        const int control = connectedSocket(SOCK_STREAM, o.MixedPort);
        ASSERT_GE(control, 0);
        const std::string reply = socksRequest(control, '\x03', 0);
        ASSERT_EQ(reply.size(), 12u);
        ASSERT_EQ(reply[3], 0) << "the association was refused";
        const uint16_t relay = uint16_t(uint8_t(reply[10]) << 8 | uint8_t(reply[11]));
        const int fd = connectedSocket(SOCK_DGRAM, relay);
        ASSERT_GE(fd, 0);
        const std::string datagram =
            std::string("\0\0\0", 3) + socksAddress(target ? target : relay) + http;
        ::send(fd, datagram.data(), datagram.size(), 0);
        ::close(fd);
        closeLater.push_back(control);  // once the refusal is logged
      };
    };
    const struct {
      const char* name;
      std::function<void()> run;
    } probes[] = {
        {"HTTP straight to the local DNS port",
         [&] {
           const int fd = connectedSocket(SOCK_STREAM, o.LocalDnsPort);
           ASSERT_GE(fd, 0);
           ::send(fd, http.data(), http.size(), MSG_NOSIGNAL);
           EXPECT_EQ(readUntilClosed(fd), "") << "closed without an answer";
           ::close(fd);
         }},
        {"a datagram that is no DNS query to the local DNS port",
         [&] {
           const int fd = connectedSocket(SOCK_DGRAM, o.LocalDnsPort);
           ASSERT_GE(fd, 0);
           ::send(fd, http.data(), http.size(), 0);
           ::close(fd);
         }},
        {"through the mixed port to itself", throughMixedPort(o.MixedPort)},
        {"through the mixed port to the local DNS port", throughMixedPort(o.LocalDnsPort)},
        {"through the mixed port to the API controller", throughMixedPort(apiPort)},
        {"through a UDP association to the local DNS port", throughAssociation(o.LocalDnsPort)},
        {"through a UDP association to its own socket", throughAssociation(0)},
    };
    std::size_t refused = 0;
    for (const auto& p : probes) {
      SCOPED_TRACE(p.name);
      p.run();
      ++refused;
      EXPECT_TRUE(base::testing::waitFor([&] {
        return linesWith(fileText(logFile), "would loop") >= refused;
      })) << "not refused as a loop:\n"
          << fileText(logFile).substr(0, 4000);
    }
    for (int fd : closeLater) ::close(fd);
    box->close();
    const std::string log = fileText(logFile);
    EXPECT_EQ(linesWith(log, "would loop"), refused) << "each refused once";
    // Each probe is one connection the instance routes; a loop makes thousands.
    EXPECT_LE(linesWith(log, " -> "), refused) << log.substr(0, 4000);
  }
}

}  // namespace
}  // namespace tarnwick::config
