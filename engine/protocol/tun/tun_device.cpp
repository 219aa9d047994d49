#include "engine/protocol/tun/tun_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "engine/protocol/tun/netlink.h"

namespace engine::protocol::tun {

namespace {

std::string errnoText(int e) { return std::system_category().message(e); }

}  // namespace

TunDevice::TunDevice(const std::string& name, uint32_t mtu,
                     const std::vector<netstack::IpPrefix>& addresses) {
  if (name.size() >= IFNAMSIZ) throw std::runtime_error("interface name too long: " + name);
  // A name held by another kind of interface would make TUNSETIFF fail with a vague error, and a
  // TUN device of that name owned by another program would be shared: refuse both (IFF_TUN_EXCL
  // below closes the window between the check and the creation).
  if (!name.empty() && if_nametoindex(name.c_str()) != 0)
    throw std::runtime_error("interface name " + name + " is taken by another interface");
  fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    int e = errno;
    if (e == EACCES || e == EPERM)
      throw std::runtime_error(
          "open /dev/net/tun: permission denied (a TUN device needs root or CAP_NET_ADMIN)");
    throw std::runtime_error("open /dev/net/tun: " + errnoText(e));
  }
  ifreq ifr{};
  // With IFF_VNET_HDR the kernel takes TCP packets of many segments (it cuts them up) with the
  // checksum left to it. No offloads are switched on for the other direction (TUNSETOFFLOAD):
  // packets read are whole, checksummed and at most one MTU long.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd_, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd_);
    fd_ = -1;
    if (e == EPERM || e == EACCES)
      throw std::runtime_error(
          "create TUN device: operation not permitted (needs root or CAP_NET_ADMIN)");
    if (e == EBUSY || e == EEXIST)
      throw std::runtime_error("create TUN device " + name + ": the name is taken");
    throw std::runtime_error("create TUN device " + name + ": " + errnoText(e));
  }
  name_ = ifr.ifr_name;
  index_ = static_cast<int>(if_nametoindex(name_.c_str()));
  try {
    Netlink nl;
    for (const auto& p : addresses) {
      nl.request(addressMessage(p, index_, nl.nextSeq()), "address " + p.toString());
    }
    nl.request(linkMessage(index_, mtu, true, nl.nextSeq()), "mtu " + std::to_string(mtu));
  } catch (const std::system_error& e) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("configure " + name_ + ": " + e.what());
  }
}

TunDevice::~TunDevice() {
  if (fd_ >= 0) ::close(fd_);
}

int TunDevice::release() { return std::exchange(fd_, -1); }

}  // namespace engine::protocol::tun
