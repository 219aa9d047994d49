// A network namespace made by the test with only loopback up, whose UDP packets to and from one
// port (a QUIC test server's) can be made bad both ways: random loss by nftables' `numgen
// random`, delay, reordering and duplication by vex-path-impairer through NFQUEUE (the kernel has
// no netem; its copies carry a mark the queue rule passes by).
// A test runs its peers, its instance and its clients on a thread inside (inside()): every thread
// and socket they make belongs to the namespace. Header-only; used only by *_test.cpp files.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>

#include "base/testing/peers.h"
#include "base/testing/test_paths.h"
#include "engine/testing/integrity_path.h"
#include "engine/testing/network_namespace.h"

namespace engine::testing {

class ImpairedLoopback {
 public:
  ImpairedLoopback() = default;
  ImpairedLoopback(const ImpairedLoopback&) = delete;
  ImpairedLoopback& operator=(const ImpairedLoopback&) = delete;
  ~ImpairedLoopback() { destroy(); }

  // Why the namespace cannot be made here, or empty.
  static std::string unavailable() {
    if (geteuid() != 0) return "needs root";
    if (base::testing::run("command -v nft iptables").status != 0)
      return "needs nftables and iptables";
    return {};
  }

  // The namespace; false (and error()) when it could not be made.
  bool create() {
    static int made = 0;
    name_ = "vexql" + std::to_string(getpid() % 100000) + std::to_string(made++ % 100);
    dir_ = "/tmp/" + name_;
    in_ = "ip netns exec " + name_ + " ";
    auto r = base::testing::run("sh -c 'set -e; rm -rf " + dir_ + "; mkdir -p " + dir_ +
                                "; ip netns add " + name_ + "; " + in_ + "ip link set lo up' 2>&1");
    if (r.status != 0) error_ = r.out;
    return r.status == 0;
  }

  void destroy() {
    if (name_.empty()) return;
    base::testing::run("[ -f " + dir_ + "/impair.pid ] && kill $(cat " + dir_ + "/impair.pid)");
    base::testing::run("ip netns del " + name_);
    base::testing::run("rm -rf " + dir_);
    name_.clear();
  }

  // Makes UDP to and from `port` bad, both ways; an error text, empty once it is in place.
  std::string impair(uint16_t port, const PathImpairment& p, unsigned seed) {
    const std::string portText = std::to_string(port);
    std::string script = "set -e; ";
    if (p.lossPercent) {
      const std::string pc = std::to_string(p.lossPercent);
      script += in_ + "nft add table inet vexloss; " + in_ +
                "nft add chain inet vexloss out \"{ type filter hook output priority 0; }\"; ";
      for (const char* side : {"dport", "sport"}) {
        script += in_ + "nft add rule inet vexloss out udp " + side + " " + portText +
                  " numgen random mod 100 \"<\" " + pc + " drop; ";
      }
    }
    const bool queued = p.delayMs || p.reorderPercent || p.duplicatePercent;
    if (queued) {
      for (const char* side : {"--dport", "--sport"}) {
        script += in_ + "iptables -t mangle -A OUTPUT -p udp " + side + " " + portText +
                  " -m mark ! --mark 0x7e57 -j NFQUEUE --queue-num 43 --queue-bypass; ";
      }
      script += "(" + in_ + ::base::testing::binaryDir() + "/vex-path-impairer 43 " +
                std::to_string(p.delayMs) + " " + std::to_string(p.reorderPercent) + " " +
                std::to_string(p.duplicatePercent) + " 0x7e57 " + std::to_string(seed) + " > " +
                dir_ + "/impair.out 2>&1 & echo $! > " + dir_ + "/impair.pid); ";
    }
    auto r = base::testing::run("sh -c '" + script + "' 2>&1");
    if (r.status != 0) return "impairment: " + r.out;
    if (queued && !base::testing::waitFor([&] {
          return base::testing::run("grep -q ready " + dir_ + "/impair.out").status == 0;
        })) {
      return "impairer did not start: " + base::testing::run("cat " + dir_ + "/impair.out").out;
    }
    return {};
  }

  // Runs `f` to its end on a thread inside the namespace.
  void inside(const std::function<void()>& f) const { inNetworkNamespace(name_, f); }
  const std::string& error() const { return error_; }

 private:
  std::string name_, dir_, in_, error_;
};

}  // namespace engine::testing
