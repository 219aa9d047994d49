/*
 * Turns a TUN inbound's route settings into kernel routes and policy rules and puts them in place
 * over netlink. planRoutes works the plan out without touching the system; install() clears the
 * table, sends the plan's routes and then its rules, and records each one the kernel accepted.
 * remove() walks those records backwards, so a half-finished install is undone by the same code as
 * a complete one.
 */
#include "engine/protocol/tun/auto_route.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace engine::protocol::tun {

namespace {

constexpr uint32_t kMainTable = 254;

netstack::IpPrefix everything(bool v6) {
  netstack::IpPrefix p;
  p.address = v6 ? boost::asio::ip::address(boost::asio::ip::address_v6())
                 : boost::asio::ip::address(boost::asio::ip::address_v4());
  return p;
}

std::string failure(const std::system_error& e, const std::string& step) {
  if (e.code().value() == EPERM || e.code().value() == EACCES)
    return step + ": operation not permitted (changing routes needs root or CAP_NET_ADMIN)";
  return step + ": " + e.code().message();
}

}  // namespace

RoutePlan planRoutes(const RouteSettings& s, int ifindex) {
  RoutePlan plan;
  for (bool v6 : {false, true}) {
    bool has = v6 ? s.v6 : s.v4;
    if (!has && !s.strict) continue;
    if (has) {
      bool any = false;
      for (const auto& p : s.include) {
        if (p.address.is_v6() != v6) continue;
        plan.routes.push_back({RouteSpec::Kind::kDevice, p.network(), s.table, ifindex});
        any = true;
      }
      if (!any) plan.routes.push_back({RouteSpec::Kind::kDevice, everything(v6), s.table, ifindex});
    } else {
      plan.routes.push_back({RouteSpec::Kind::kUnreachable, everything(v6), s.table, 0});
    }
    for (const auto& p : s.exclude)
      if (p.address.is_v6() == v6)
        plan.routes.push_back({RouteSpec::Kind::kThrow, p.network(), s.table, 0});
    if (!s.strict) {
      RuleSpec main;
      main.v6 = v6;
      main.priority = s.rulePriority;
      main.table = kMainTable;
      // A match in main of prefix length 0, the default route, is discarded and the lookup moves
      // on to the rule below; a longer match such as a /24 stands.
      main.suppressPrefixLength = 0;
      plan.rules.push_back(main);
    }
    RuleSpec own;
    own.v6 = v6;
    own.priority = s.rulePriority + 1;
    own.table = s.table;
    own.fwmark = s.mark;
    own.fwmask = s.mark;
    // Marked packets skip this rule, which keeps the engine's own traffic from looping back into
    // the device.
    own.invert = true;
    plan.rules.push_back(own);
  }
  return plan;
}

void cleanTable(Netlink& nl, uint32_t table) {
  for (bool v6 : {false, true}) {
    for (const auto& r : nl.rulesOfTable(v6, table)) {
      // Caught per entry, so that one refused removal does not keep the rest; a failed listing
      // still throws.
      try {
        nl.request(ruleMessage(false, r, nl.nextSeq()), "remove rule");
      } catch (const std::system_error&) {
      }
    }
    for (const auto& r : nl.routesOfTable(v6, table)) {
      try {
        nl.request(routeMessage(false, r, nl.nextSeq()), "remove route");
      } catch (const std::system_error&) {
      }
    }
  }
}

void AutoRoute::install(int ifindex) {
  RoutePlan plan = planRoutes(settings_, ifindex);
  try {
    Netlink nl;
    cleanTable(nl, settings_.table);
    // The main-table rule of a non-strict plan is not in the engine's table: clean it by priority.
    for (const auto& r : plan.rules) {
      if (r.table == settings_.table) continue;
      try {
        nl.request(ruleMessage(false, r, nl.nextSeq()), "remove rule");
      } catch (const std::system_error&) {
      }
    }
    // Routes go in before rules, so no rule points at a table that is still being filled.
    for (const auto& r : plan.routes) {
      try {
        nl.request(routeMessage(true, r, nl.nextSeq()), "add route");
      } catch (const std::system_error& e) {
        throw std::runtime_error(failure(
            e, "add route " + r.prefix.toString() + " to table " + std::to_string(r.table)));
      }
      // Recorded only after the ack, since remove() must not delete what this object did not add.
      routes_.push_back(r);
    }
    for (const auto& r : plan.rules) {
      try {
        nl.request(ruleMessage(true, r, nl.nextSeq()), "add rule");
      } catch (const std::system_error& e) {
        throw std::runtime_error(failure(e, "add rule " + std::to_string(r.priority)));
      }
      rules_.push_back(r);
    }
  } catch (const std::system_error& e) {
    remove();
    throw std::runtime_error(failure(e, "auto_route"));
  } catch (...) {
    // The runtime_errors thrown above are not system_errors, so they land here and keep the
    // message naming their step.
    remove();
    throw;
  }
}

void AutoRoute::remove() noexcept {
  if (rules_.empty() && routes_.empty()) return;
  try {
    Netlink nl;
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      try {
        nl.request(ruleMessage(false, *it, nl.nextSeq()), "remove rule");
      } catch (const std::system_error&) {
      }
    }
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      try {
        nl.request(routeMessage(false, *it, nl.nextSeq()), "remove route");
      } catch (const std::system_error&) {
      }
    }
  } catch (...) {
  }
  // Cleared even when a removal failed, so a later call, such as the destructor's, does nothing.
  rules_.clear();
  routes_.clear();
}

}  // namespace engine::protocol::tun
