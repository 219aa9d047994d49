// The TUN inbound with auto_route in a client namespace the test makes, a server in a second
// one: the client's plain curl, a DNS query and UDP datagrams go through the device and the
// engine; nothing of the engine's is left after close or after a start that fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include "engine/box.h"
#include "engine/route/connection_tracker.h"
#include "engine/testing/peers.h"

namespace engine::protocol::tun {
namespace {

using testing::run;

class TunNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
      GTEST_SKIP() << "needs root and /dev/net/tun";
    std::string id = std::to_string(getpid() % 100000);
    client_ = "vextc" + id;
    server_ = "vexts" + id;
    device_ = "vtun" + id;
    dir_ = "/tmp/" + client_;
    run("mkdir -p " + dir_ + " && head -c 2000000 /dev/urandom > " + dir_ + "/blob");
    {
      std::ofstream echo(dir_ + "/echo.py");
      echo << "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
              "s.bind(('10.79.0.1',9999))\nwhile True:\n  d,a=s.recvfrom(4096)\n  s.sendto(d,a)\n";
      std::ofstream udp(dir_ + "/udp.py");
      udp << "import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.settimeout(5)\n"
             "for i in range(3):\n  m=('ping-%d' % i).encode()\n  s.sendto(m,('10.79.0.1',9999))\n"
             "  print(s.recv(4096).decode())\n";
      std::ofstream dns(dir_ + "/dns.py");
      dns << "import socket,sys\nq=b'\\x12\\x34\\x01\\x00\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00'\n"
             "q+=b''.join(bytes([len(p)])+p.encode() for p in sys.argv[1].split('.'))+b'\\x00\\x00\\x01\\x00\\x01'\n"
             "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.settimeout(5)\n"
             "s.sendto(q,(sys.argv[2],53))\nr=s.recv(4096)\nprint(socket.inet_ntoa(r[-4:]))\n";
    }
    inClient_ = "ip netns exec " + client_ + " ";
    const std::string inServer = "ip netns exec " + server_ + " ";
    std::string veth = "vt" + id;
    std::string script =
        "set -e; ip netns add " + client_ + "; ip netns add " + server_ + "; ip link add " + veth +
        "a netns " + client_ + " type veth peer name " + veth + "b netns " + server_ + "; " +
        inClient_ + "ip link set lo up; " + inClient_ + "ip addr add 10.78.0.1/24 dev " + veth +
        "a; " + inClient_ + "ip link set " + veth + "a up; " + inClient_ +
        "ip route add default via 10.78.0.2; " + inServer + "ip link set lo up; " + inServer +
        "ip addr add 10.79.0.1/32 dev lo; " + inServer + "ip addr add 10.78.0.2/24 dev " + veth +
        "b; " + inServer + "ip link set " + veth + "b up; (cd " + dir_ + " && " + inServer +
        "python3 -m http.server 8090 --bind 10.79.0.1 >/dev/null 2>&1 & echo $! > " + dir_ +
        "/http.pid); (" + inServer + "python3 " + dir_ + "/echo.py >/dev/null 2>&1 & echo $! > " +
        dir_ + "/echo.pid)";
    ASSERT_EQ(run("sh -c '" + script + "'").status, 0);
    ASSERT_TRUE(testing::waitFor(
        [&] { return run(inClient_ + "curl -s -o /dev/null http://10.79.0.1:8090/").status == 0; }));
  }
  void TearDown() override {
    if (client_.empty()) return;
    run("kill $(cat " + dir_ + "/http.pid) $(cat " + dir_ + "/echo.pid)");
    run("ip netns del " + client_);
    run("ip netns del " + server_);
    run("rm -rf " + dir_);
  }

  // Runs `f` on a thread inside the client namespace: the instance's threads, its device and
  // its netlink sockets are made there.
  void inClientNamespace(const std::function<void()>& f) {
    std::exception_ptr failure;
    std::thread t([&] {
      try {
        int fd = ::open(("/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
        ::close(fd);
        f();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    t.join();
    if (failure) std::rethrow_exception(failure);
  }

  nlohmann::json config(const std::string& stack) const {
    nlohmann::json tun = {{"type", "tun"},
                          {"tag", "tun-in"},
                          {"interface_name", device_},
                          {"address", {"172.19.0.1/28"}},
                          {"mtu", 1500},
                          {"auto_route", true},
                          {"stack", stack},
                          {"sniff", true},
                          {"endpoint_independent_nat", true}};
    return {{"log", {{"level", "error"}}},
            {"inbounds", {tun}},
            {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
            {"dns",
             {{"servers",
               {{{"type", "hosts"}, {"tag", "hosts"}, {"predefined", {{"web.test", {"10.79.0.1"}}}}}}},
              {"final", "hosts"}}},
            {"route", {{"rules", {{{"port", {53}}, {"action", "hijack-dns"}}}}, {"final", "direct"}}}};
  }

  std::shared_ptr<Box> start(nlohmann::json cfg) {
    std::shared_ptr<Box> box;
    inClientNamespace([&] {
      BoxOptions o;
      o.config = std::move(cfg);
      box = Box::create(std::move(o));
      box->start();
    });
    return box;
  }
  void close(const std::shared_ptr<Box>& box) {
    inClientNamespace([&] { box->close(); });
  }

  // What of the engine's the client namespace still holds: its device, rules and table routes.
  std::string leftovers() const {
    std::string out;
    out += run(inClient_ + "ip -o link show " + device_).out;
    for (const char* f : {"-4", "-6"}) {
      out += run(inClient_ + "ip " + f + " rule show | grep -E 'lookup 2022|^900[01]:'").out;
      out += run(inClient_ + "ip " + f + " route show table 2022").out;
    }
    return out;
  }

  std::string client_, server_, device_, dir_, inClient_;
};

TEST_F(TunNamespace, CarriesTheClientsTrafficAndLeavesNothingAfterClose) {
  for (const char* stack : {"gvisor", "system", "mixed"}) {
    SCOPED_TRACE(stack);
    auto box = start(config(stack));
    // A slow download stays listed while it runs.
    run("sh -c '" + inClient_ + "curl -s --limit-rate 300k -o /dev/null http://10.79.0.1:8090/blob >/dev/null 2>&1 & echo $! > " +
        dir_ + "/slow.pid'");
    EXPECT_TRUE(testing::waitFor([&] {
      for (const auto& c : box->tracker().list())
        if (c->metadata.inboundType == "tun" && c->metadata.inbound == "tun-in" &&
            c->metadata.destination.port == 8090)
          return true;
      return false;
    }));
    run("kill $(cat " + dir_ + "/slow.pid)");

    auto got = run(inClient_ + "curl -sS --noproxy '*' --max-time 20 -o " + dir_ +
                   "/got -w '%{http_code}' http://10.79.0.1:8090/blob");
    EXPECT_EQ(got.out, "200");
    EXPECT_EQ(run("cmp " + dir_ + "/blob " + dir_ + "/got").status, 0);

    // Any address's port 53 is hijacked to the engine's DNS, which answers from its hosts.
    EXPECT_EQ(run(inClient_ + "python3 " + dir_ + "/dns.py web.test 10.79.5.5").out, "10.79.0.1\n");
    EXPECT_EQ(run(inClient_ + "python3 " + dir_ + "/udp.py").out, "ping-0\nping-1\nping-2\n");

    close(box);
    EXPECT_EQ(leftovers(), "");
  }
}

TEST_F(TunNamespace, StaleRulesAreCleanedAndAFailedStartLeavesNothing) {
  // What a crashed earlier run may have left in the engine's table.
  ASSERT_EQ(run(inClient_ + "ip rule add pref 9005 lookup 2022").status, 0);
  ASSERT_EQ(run(inClient_ + "ip route add unreachable 10.99.0.0/16 table 2022").status, 0);
  // A second inbound that cannot listen fails the start after the device and routes are up.
  auto cfg = config("gvisor");
  cfg["inbounds"].push_back({{"type", "mixed"}, {"tag", "m"}, {"listen", "10.78.0.1"}, {"listen_port", 8091}});
  boost::asio::io_context io;
  std::optional<boost::asio::ip::tcp::acceptor> holder;
  inClientNamespace([&] {
    holder.emplace(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.78.0.1"), 8091));
  });
  EXPECT_THROW(start(cfg), std::exception);
  holder.reset();
  EXPECT_EQ(leftovers(), "");

  // A device name another interface holds is refused with a message naming it.
  cfg = config("gvisor");
  cfg["inbounds"][0]["interface_name"] = "lo";
  try {
    start(cfg);
    ADD_FAILURE() << "started on a taken name";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("interface name lo is taken"), std::string::npos) << e.what();
  }
  EXPECT_EQ(leftovers(), "");
}

}  // namespace
}  // namespace engine::protocol::tun
