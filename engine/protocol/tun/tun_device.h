// A Linux TUN device from /dev/net/tun: raw IP packets without a packet-information header,
// its addresses, MTU and state set over route netlink. The device lives as long as the object
// (it is not persistent): closing it removes the interface and the routes through it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/netstack/ip_prefix.h"

namespace engine::protocol::tun {

class TunDevice {
 public:
  // Creates and configures the device; throws with a clear message: no privilege, the name in
  // use by another interface, a bad address. Nothing is left behind when it throws.
  // An empty `name` lets the kernel pick "tunN".
  TunDevice(const std::string& name, uint32_t mtu, const std::vector<netstack::IpPrefix>& addresses);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  int fd() const { return fd_; }
  // Hands the descriptor over (to an asio stream descriptor); the device stays until it is closed.
  int release();
  const std::string& name() const { return name_; }
  int index() const { return index_; }

 private:
  int fd_ = -1;
  std::string name_;
  int index_ = 0;
};

}  // namespace engine::protocol::tun
