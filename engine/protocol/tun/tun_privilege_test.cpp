// Without CAP_NET_ADMIN neither the device nor the routes can be made: both say so plainly.
// Capabilities are per thread, so a thread drops its own and the rest of the process keeps them.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "engine/protocol/tun/auto_route.h"
#include "engine/protocol/tun/tun_device.h"

namespace engine::protocol::tun {
namespace {

// Runs `f` on a thread without CAP_NET_ADMIN and returns the message it threw.
std::string failureWithoutNetAdmin(const std::function<void()>& f) {
  std::string message = "did not throw";
  std::thread t([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &hdr, data) != 0) return;
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    if (syscall(SYS_capset, &hdr, data) != 0) return;
    try {
      f();
    } catch (const std::exception& e) {
      message = e.what();
    }
  });
  t.join();
  return message;
}

TEST(TunPrivilege, DeviceAndRoutesNameTheMissingPrivilege) {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root";
  std::string device = failureWithoutNetAdmin(
      [] { TunDevice d("vexpriv0", 1500, {netstack::IpPrefix::parse("172.30.0.1/30")}); });
  EXPECT_NE(device.find("operation not permitted (needs root or CAP_NET_ADMIN)"), std::string::npos)
      << device;
  std::string routes = failureWithoutNetAdmin([] {
    RouteSettings s;
    s.v4 = true;
    s.table = 2099;
    AutoRoute r(s);
    r.install(1);
  });
  EXPECT_NE(routes.find("operation not permitted (changing routes needs root or CAP_NET_ADMIN)"),
            std::string::npos)
      << routes;
}

}  // namespace
}  // namespace engine::protocol::tun
