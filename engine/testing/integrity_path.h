// The path of the transfer-integrity tests: a client network namespace (in which the engine runs
// its TUN inbound with auto_route) and a server namespace behind a veth pair of a given MTU, both
// made by the test, with IPv4 and IPv6 on the link. In the server namespace the integrity peer
// (integrity_peer.py) serves files by HTTP, answers uploads with their SHA-256 and echoes UDP. The
// path between the client's programs and the TUN device can be made bad: random loss by nftables'
// `numgen random`, delay, reordering and duplication by vex-path-impairer through NFQUEUE.
// Transfers use random payloads and compare SHA-256 digests, never the bytes' pattern.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/peers.h"
#include "base/testing/test_paths.h"
#include "engine/testing/network_namespace.h"

namespace engine::testing {

struct PathImpairment {
  int lossPercent = 0;       // dropped at random, each way
  int delayMs = 0;           // every packet, each way
  int reorderPercent = 0;    // held 1 to 4 ms more, so later packets overtake them
  int duplicatePercent = 0;  // towards the engine's stack: sent twice
  bool any() const { return lossPercent || delayMs || reorderPercent || duplicatePercent; }
  std::string describe() const {
    return "loss " + std::to_string(lossPercent) + "%, delay " + std::to_string(delayMs) +
           " ms, reorder " + std::to_string(reorderPercent) + "%, duplicate " +
           std::to_string(duplicatePercent) + "%";
  }
};

class IntegrityPath {
 public:
  static constexpr uint16_t kHttpPort = 8095, kUdpPort = 9995;
  static constexpr const char* kServer4 = "10.79.0.1";
  static constexpr const char* kServer6 = "fd00:79::1";

  IntegrityPath() = default;
  IntegrityPath(const IntegrityPath&) = delete;
  IntegrityPath& operator=(const IntegrityPath&) = delete;
  ~IntegrityPath() { destroy(); }

  // Why the path cannot be made here, or empty.
  static std::string unavailable() {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
      return "needs root and /dev/net/tun";
    if (base::testing::run("command -v nft iptables ip6tables").status != 0)
      return "needs nftables and iptables";
    return {};
  }

  // The namespaces, the link and the peer; false when they could not be made. `tag` keeps the
  // names apart from another path of the same process.
  bool create(uint32_t vethMtu, const std::string& tag = "i") {
    // A fresh name each time: the kernel may still be taking down the last path's links.
    static int paths = 0;
    const std::string id = tag + std::to_string(getpid() % 100000) + std::to_string(paths++ % 100);
    client_ = "vexic" + id;
    server_ = "vexis" + id;
    device_ = "vitun" + id;
    dir_ = "/tmp/" + client_;
    inClient_ = "ip netns exec " + client_ + " ";
    inServer_ = "ip netns exec " + server_ + " ";
    const std::string veth = "vi" + id;
    base::testing::run("rm -rf " + dir_ + " && mkdir -p " + dir_ + "/files");
    const std::string peer = ::base::testing::sourceDir() + "/engine/testing/integrity_peer.py";
    const std::string mtu = std::to_string(vethMtu);
    std::string script =
        "set -e; ip netns add " + client_ + "; ip netns add " + server_ + "; ip link add " + veth +
        "a netns " + client_ + " mtu " + mtu + " type veth peer name " + veth + "b netns " +
        server_ + " mtu " + mtu + "; " + inClient_ + "ip link set lo up; " + inClient_ +
        "ip addr add 10.78.0.1/24 dev " + veth + "a; " + inClient_ +
        "ip addr add fd00:78::1/64 dev " + veth + "a nodad; " + inClient_ + "ip link set " + veth +
        "a up; " + inClient_ + "ip route add default via 10.78.0.2; " + inClient_ +
        "ip -6 route add default via fd00:78::2; " + inServer_ + "ip link set lo up; " + inServer_ +
        "ip addr add " + kServer4 + "/32 dev lo; " + inServer_ + "ip addr add " + kServer6 +
        "/128 dev lo; " + inServer_ + "ip addr add 10.78.0.2/24 dev " + veth + "b; " + inServer_ +
        "ip addr add fd00:78::2/64 dev " + veth + "b nodad; " + inServer_ + "ip link set " + veth +
        "b up; (" + inServer_ + "python3 " + peer + " serve " + dir_ + "/files " +
        std::to_string(kHttpPort) + " >/dev/null 2>&1 & echo $! > " + dir_ + "/http.pid); (" +
        inServer_ + "python3 " + peer + " udp-echo " + std::to_string(kUdpPort) +
        " >/dev/null 2>&1 & echo $! > " + dir_ + "/udp.pid)";
    auto made = base::testing::run("sh -c '{ " + script + "; } 2>&1'");
    if (made.status != 0) {
      error_ = made.out;
      return false;
    }
    // A loaded machine may take seconds to start the interpreter.
    return base::testing::waitFor(
        [&] {
          return base::testing::run(inClient_ + "curl -s -o /dev/null http://" +
                                    std::string(kServer4) + ":" + std::to_string(kHttpPort) + "/")
                     .status == 0;
        },
        std::chrono::seconds(30));
  }

  void destroy() {
    if (client_.empty()) return;
    for (const char* pid : {"http.pid", "udp.pid", "impair-out.pid", "impair-in.pid"})
      base::testing::run("[ -f " + dir_ + "/" + pid + " ] && kill $(cat " + dir_ + "/" + pid + ")");
    base::testing::run("ip netns del " + client_);
    base::testing::run("ip netns del " + server_);
    base::testing::run("rm -rf " + dir_);
    client_.clear();
  }

  // Makes the path between the client's programs and the TUN device bad, both ways. Returns an
  // error text, empty when it is in place.
  std::string impair(const PathImpairment& p, unsigned seed) {
    std::string script = "set -e; ";
    if (p.lossPercent) {
      const std::string pc = std::to_string(p.lossPercent);
      script += inClient_ + "nft add table inet vexloss; " + inClient_ +
                "nft add chain inet vexloss out \"{ type filter hook output priority 0; }\"; " +
                inClient_ +
                "nft add chain inet vexloss in \"{ type filter hook prerouting priority 0; }\"; " +
                inClient_ + "nft add rule inet vexloss out oifname " + device_ +
                " numgen random mod 100 \"<\" " + pc + " drop; " + inClient_ +
                "nft add rule inet vexloss in iifname " + device_ +
                " numgen random mod 100 \"<\" " + pc + " drop; ";
    }
    if (p.delayMs || p.reorderPercent || p.duplicatePercent) {
      const std::string impairer = ::base::testing::binaryDir() + "/vex-path-impairer";
      // Towards the stack (output to the device) with duplicates, from it (prerouting) without;
      // the duplicates carry the mark, which the rule lets pass.
      for (const char* ipt : {"iptables", "ip6tables"}) {
        script += inClient_ + ipt + " -t mangle -A OUTPUT -o " + device_ +
                  " -m mark ! --mark 0x7e57 -j NFQUEUE --queue-num 41 --queue-bypass; ";
        script += inClient_ + ipt + " -t mangle -A PREROUTING -i " + device_ +
                  " -j NFQUEUE --queue-num 42 --queue-bypass; ";
      }
      auto start = [&](const char* queue, int dup, const char* name) {
        return "(" + inClient_ + impairer + " " + queue + " " + std::to_string(p.delayMs) + " " +
               std::to_string(p.reorderPercent) + " " + std::to_string(dup) + " 0x7e57 " +
               std::to_string(seed) + " > " + dir_ + "/" + name + ".out 2>&1 & echo $! > " + dir_ +
               "/" + name + ".pid); ";
      };
      script += start("41", p.duplicatePercent, "impair-out");
      script += start("42", 0, "impair-in");
    }
    auto r = base::testing::run("sh -c '" + script + "' 2>&1");
    if (r.status != 0) return "impairment: " + r.out;
    if (p.delayMs || p.reorderPercent || p.duplicatePercent) {
      bool ready = base::testing::waitFor([&] {
        return base::testing::run("grep -q ready " + dir_ + "/impair-out.out && grep -q ready " +
                                  dir_ + "/impair-in.out")
                   .status == 0;
      });
      if (!ready)
        return "impairer did not start: " + base::testing::run("cat " + dir_ + "/impair-*.out").out;
    }
    return {};
  }

  // A file of `size` random bytes in the served folder (made once per size); returns its name.
  std::string payload(std::size_t size) {
    const std::string name = "p" + std::to_string(size);
    base::testing::run("[ -f " + dir_ + "/files/" + name + " ] || head -c " + std::to_string(size) +
                       " /dev/urandom > " + dir_ + "/files/" + name);
    return name;
  }
  std::string digest(const std::string& name) const {
    auto r = base::testing::run("sha256sum " + dir_ + "/files/" + name + " | cut -d' ' -f1");
    return r.out;
  }

  // `streams` transfers of the payload `name` at once from the client namespace to the server
  // at `host` (download: GET of the file; upload: PUT of it, the server answering the digest
  // of what it got). Returns every digest the transfers ended with, one a line, in order.
  std::string transfer(const std::string& host, const std::string& name, bool upload, int streams,
                       int maxSeconds) const {
    const std::string url = "http://" +
                            (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                            std::to_string(kHttpPort) + "/" + name;
    const std::string curl =
        "curl -sS --noproxy \"*\" --max-time " + std::to_string(maxSeconds) + " ";
    const std::string one = upload ? curl + "-T " + dir_ + "/files/" + name + " " + url
                                   : curl + url + " | sha256sum | cut -d\" \" -f1";
    std::string script;
    for (int i = 0; i < streams; ++i)
      script += "(" + one + " > " + dir_ + "/out." + std::to_string(i) + " 2>&1) & ";
    script += "wait; for i in $(seq 0 " + std::to_string(streams - 1) + "); do cat " + dir_ +
              "/out.$i; done";
    return base::testing::run(inClient_ + "sh -c '" + script + "'").out;
  }

  // Datagrams through the path: "ok" or what differed (see integrity_peer.py udp-check).
  std::string datagrams(const std::string& host, int flows, int count, int size, bool ordered,
                        bool complete) const {
    const std::string peer = ::base::testing::sourceDir() + "/engine/testing/integrity_peer.py";
    return base::testing::run(inClient_ + "python3 " + peer + " udp-check " + host + " " +
                              std::to_string(kUdpPort) + " " + std::to_string(flows) + " " +
                              std::to_string(count) + " " + std::to_string(size) + " " +
                              (ordered ? "1" : "0") + " " + (complete ? "1" : "0"))
        .out;
  }

  // Runs `f` on a thread inside the client namespace, where an instance's device and sockets are
  // made.
  void inClientNamespace(const std::function<void()>& f) const { inNetworkNamespace(client_, f); }

  // What went wrong when create() failed.
  const std::string& error() const { return error_; }
  const std::string& client() const { return client_; }
  const std::string& device() const { return device_; }
  const std::string& dir() const { return dir_; }
  const std::string& inClient() const { return inClient_; }

 private:
  std::string client_, server_, device_, dir_, inClient_, inServer_, error_;
};

}  // namespace engine::testing
