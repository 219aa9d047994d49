// A Linux TUN device from /dev/net/tun: IP packets without a packet-information header, each
// behind a virtio-net header (TunDevice::kPacketHeader bytes) through which a packet written may
// hand its TCP segmentation and checksum to the kernel; its addresses, MTU and state set over
// route netlink. The device lives as long as the object
// (it is not persistent): closing it removes the interface and the routes through it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/netstack/ip_prefix.h"

namespace engine::protocol::tun {

// The virtio-net header in front of every packet read from and written to the device (the
// kernel's struct virtio_net_hdr, in the machine's byte order; <linux/virtio_net.h> does not
// compile as C++).
struct VirtioNetHeader {
  static constexpr uint8_t kNeedsChecksum = 1;          // VIRTIO_NET_HDR_F_NEEDS_CSUM
  static constexpr uint8_t kGsoTcp4 = 1, kGsoTcp6 = 4;  // VIRTIO_NET_HDR_GSO_TCPV4/6
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t headerLength = 0;  // IP and TCP headers of a packet to segment
  uint16_t segmentSize = 0;
  uint16_t checksumStart = 0;
  uint16_t checksumOffset = 0;
};
static_assert(sizeof(VirtioNetHeader) == 10);

class TunDevice {
 public:
  // Creates and configures the device; throws with a clear message: no privilege, the name in
  // use by another interface, a bad address. Nothing is left behind when it throws.
  // An empty `name` lets the kernel pick "tunN".
  TunDevice(const std::string& name, uint32_t mtu,
            const std::vector<netstack::IpPrefix>& addresses);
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
