// The routes and policy rules "auto_route" installs, in a table of the inbound's own: every
// packet not carrying the engine's routing mark looks that table up, which sends it into the TUN
// device (or, with "strict_route", refuses a family the device has no address of, rather than
// letting it leave by another interface). Without "strict_route" a more specific route of the
// main table (a local network) still wins over the device.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/protocol/tun/netlink.h"

namespace engine::protocol::tun {

inline constexpr uint32_t kDefaultTable = 2022;
inline constexpr uint32_t kDefaultRulePriority = 9000;
// The routing mark of the engine's own outbound sockets while a TUN inbound routes.
inline constexpr uint32_t kDefaultRoutingMark = 0x2024;

struct RouteSettings {
  uint32_t table = kDefaultTable;
  uint32_t rulePriority = kDefaultRulePriority;
  uint32_t mark = kDefaultRoutingMark;
  bool strict = false;
  bool v4 = false, v6 = false;              // the device has an address of the family
  std::vector<netstack::IpPrefix> include;  // empty: everything
  std::vector<netstack::IpPrefix> exclude;
};

struct RoutePlan {
  std::vector<RouteSpec> routes;
  std::vector<RuleSpec> rules;
};

RoutePlan planRoutes(const RouteSettings& s, int ifindex);

// Installs a plan and takes it away again. Everything it added is removed by remove() (also when
// install() fails half-way, before it throws).
class AutoRoute {
 public:
  explicit AutoRoute(RouteSettings s) : settings_(std::move(s)) {}
  ~AutoRoute() { remove(); }
  // First removes what an earlier run left in the table (its rules and routes), then installs.
  // Throws with a message naming the step; EPERM reads as missing privilege.
  void install(int ifindex);
  void remove() noexcept;

 private:
  RouteSettings settings_;
  std::vector<RouteSpec> routes_;
  std::vector<RuleSpec> rules_;
};

// Removes every rule looking `table` up and every route in it (both families).
void cleanTable(Netlink& nl, uint32_t table);

}  // namespace engine::protocol::tun
