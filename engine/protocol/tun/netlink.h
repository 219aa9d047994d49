// Route netlink for the TUN inbound: the messages that set a device's addresses, MTU and state,
// and add or remove routes and policy rules, plus a socket that sends them one at a time and
// reports the kernel's answer. The builders are pure so their bytes can be checked without root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/netstack/ip_prefix.h"

struct mnl_socket;

namespace engine::protocol::tun {

using Message = std::vector<uint8_t>;

struct RouteSpec {
  enum class Kind { kDevice, kUnreachable, kThrow };
  Kind kind = Kind::kDevice;
  netstack::IpPrefix prefix;
  uint32_t table = 0;
  int ifindex = 0;  // kDevice only
  bool operator==(const RouteSpec&) const = default;
};

// A lookup rule: packets matching it (or not matching it when `invert`) look `table` up.
struct RuleSpec {
  bool v6 = false;
  uint32_t priority = 0;
  uint32_t table = 0;
  uint32_t fwmark = 0, fwmask = 0;  // 0/0: any mark
  bool invert = false;
  std::optional<uint32_t> suppressPrefixLength;
  bool operator==(const RuleSpec&) const = default;
};

// `add` picks RTM_NEW* (create, fail when present) or RTM_DEL*; every request asks for an ack.
Message routeMessage(bool add, const RouteSpec& r, uint32_t seq);
Message ruleMessage(bool add, const RuleSpec& r, uint32_t seq);
Message addressMessage(const netstack::IpPrefix& p, int ifindex, uint32_t seq);
Message linkMessage(int ifindex, uint32_t mtu, bool up, uint32_t seq);

class Netlink {
 public:
  // Throws std::system_error when no route netlink socket can be opened.
  Netlink();
  ~Netlink();
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  uint32_t nextSeq() { return ++seq_; }
  // Sends one request and waits for its ack; throws std::system_error carrying the kernel's errno
  // and `what` in its message.
  void request(const Message& msg, const std::string& what);
  // The lookup rules of one family whose table is `table`.
  std::vector<RuleSpec> rulesOfTable(bool v6, uint32_t table);
  // The routes of one family in `table`.
  std::vector<RouteSpec> routesOfTable(bool v6, uint32_t table);

 private:
  std::vector<std::vector<uint8_t>> dump(uint16_t type, bool v6);
  mnl_socket* nl_ = nullptr;
  uint32_t portid_ = 0;
  uint32_t seq_ = 0;
};

}  // namespace engine::protocol::tun
