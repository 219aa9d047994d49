// Two network namespaces a test makes for the TUN inbound: a client one, in which the engine
// runs and whose routes its auto_route changes, and a server one behind a veth pair with an HTTP
// server (a 2 MB "blob") and a UDP echo at 10.79.0.1, reached from the client by its default route.
// A DNS server at 10.79.0.1:53 answers every A query with 10.79.0.1. Helper scripts in dir:
// dns.py NAME SERVER (one A query, prints the address), udp.py (three datagrams to the echo,
// prints the answers).
#pragma once

#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "base/testing/peers.h"
#include "engine/testing/network_namespace.h"

namespace engine::testing {

class TunNamespaces {
 public:
  // Why they cannot be made here, or empty.
  static std::string unavailable() {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
      return "needs root and /dev/net/tun";
    return {};
  }

  // Returns false when the namespaces could not be made. Each pair has names of its own, also
  // within one process: the namespaces of an earlier pair live on (under no name) until the last
  // of their processes has ended, and nothing of theirs may be taken for this pair's.
  bool create() {
    static int made = 0;
    std::string id = std::to_string(getpid() % 100000) + "x" + std::to_string(made++ % 100);
    client_ = "vextc" + id;
    server_ = "vexts" + id;
    device_ = "vtun" + id;
    dir_ = "/tmp/" + client_;
    base::testing::run("mkdir -p " + dir_ + " && head -c 2000000 /dev/urandom > " + dir_ + "/blob");
    {
      std::ofstream echo(dir_ + "/echo.py");
      echo << "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
              "s.bind(('10.79.0.1',9999))\nwhile True:\n  d,a=s.recvfrom(4096)\n  s.sendto(d,a)\n";
      std::ofstream udp(dir_ + "/udp.py");
      udp << "import "
             "socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.settimeout(5)\n"
             "for i in range(3):\n  m=('ping-%d' % i).encode()\n  s.sendto(m,('10.79.0.1',9999))\n"
             "  print(s.recv(4096).decode())\n";
      std::ofstream dnsd(dir_ + "/dnsd.py");
      dnsd << "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
              "s.bind(('10.79.0.1',53))\nwhile True:\n  q,a=s.recvfrom(4096)\n"
              "  r=q[:2]+b'\\x81\\x80'+q[4:6]+b'\\x00\\x01\\x00\\x00\\x00\\x00'+q[12:]\n"
              "  "
              "r+=b'\\xc0\\x0c\\x00\\x01\\x00\\x01\\x00\\x00\\x00\\x3c\\x00\\x04'+socket.inet_aton("
              "'10.79.0.1')\n"
              "  s.sendto(r,a)\n";
      std::ofstream dns(dir_ + "/dns.py");
      dns << "import "
             "socket,sys\nq=b'\\x12\\x34\\x01\\x00\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00'\n"
             "q+=b''.join(bytes([len(p)])+p.encode() for p in "
             "sys.argv[1].split('.'))+b'\\x00\\x00\\x01\\x00\\x01'\n"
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
        dir_ + "/echo.pid); (" + inServer + "python3 " + dir_ +
        "/dnsd.py >/dev/null 2>&1 & echo $! > " + dir_ + "/dnsd.pid)";
    if (base::testing::run("sh -c '" + script + "'").status != 0) return false;
    return base::testing::waitFor([&] {
      return base::testing::run(inClient_ + "curl -s -o /dev/null http://10.79.0.1:8090/").status ==
             0;
    });
  }
  void destroy() {
    if (client_.empty()) return;
    // The servers are waited for (a few seconds at most) before their namespace goes.
    const std::string pids =
        "$(cat " + dir_ + "/http.pid) $(cat " + dir_ + "/echo.pid) $(cat " + dir_ + "/dnsd.pid)";
    base::testing::run(
        "sh -c 'kill " + pids + "; for p in " + pids +
        "; do for i in $(seq 50); do kill -0 $p 2>/dev/null || break; sleep 0.1; done; done'");
    base::testing::run("ip netns del " + client_);
    base::testing::run("ip netns del " + server_);
    base::testing::run("rm -rf " + dir_);
  }

  // Runs `f` on a thread inside the client namespace: the instance's threads, its device and
  // its netlink sockets are made there.
  void inClientNamespace(const std::function<void()>& f) const { inNetworkNamespace(client_, f); }

  // What of the engine's the client namespace still holds: its device, rules and table routes.
  // The device is the one named, or (empty name) any TUN device.
  std::string leftovers(const std::string& device) const {
    std::string out;
    out += base::testing::run(inClient_ + (device.empty() ? std::string("ip -o link show type tun")
                                                          : "ip -o link show " + device))
               .out;
    for (const char* f : {"-4", "-6"}) {
      out +=
          base::testing::run(inClient_ + "ip " + f + " rule show | grep -E 'lookup 2022|^900[01]:'")
              .out;
      out += base::testing::run(inClient_ + "ip " + f + " route show table 2022").out;
    }
    return out;
  }

  std::string client_, server_, device_, dir_, inClient_;
};

}  // namespace engine::testing
