// The routes and rules auto_route plans, and the netlink messages that carry them.
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

#include "engine/protocol/tun/auto_route.h"

namespace engine::protocol::tun {
namespace {

using Kind = RouteSpec::Kind;

netstack::IpPrefix P(const char* text) { return netstack::IpPrefix::parse(text); }

TEST(TunAutoRoute, PlansRoutesAndRulesPerFamily) {
  struct Case {
    const char* name;
    RouteSettings s;
    std::vector<std::pair<Kind, std::string>> routes;
    std::vector<std::pair<uint32_t, uint32_t>> rules;  // priority, table
  };
  // `v4Strict` and `both` start as copies of `v4`, so each differs from it only in the fields set
  // after the copy. Table, priority and mark keep their defaults.
  RouteSettings v4;
  v4.v4 = true;
  RouteSettings v4Strict = v4;
  v4Strict.strict = true;
  RouteSettings both = v4;
  both.v6 = true;
  both.include = {P("10.0.0.0/8"), P("fd00::/8")};
  both.exclude = {P("10.1.0.0/16")};
  std::vector<Case> cases = {
      {"v4 only: IPv6 left alone, local routes of main kept",
       v4,
       {{Kind::kDevice, "0.0.0.0/0"}},
       {{9000, 254}, {9001, 2022}}},
      {"strict: IPv6 unreachable, no main-table rule",
       v4Strict,
       {{Kind::kDevice, "0.0.0.0/0"}, {Kind::kUnreachable, "::/0"}},
       {{9001, 2022}, {9001, 2022}}},
      {"route and exclude addresses",
       both,
       {{Kind::kDevice, "10.0.0.0/8"}, {Kind::kThrow, "10.1.0.0/16"}, {Kind::kDevice, "fd00::/8"}},
       {{9000, 254}, {9001, 2022}, {9000, 254}, {9001, 2022}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutePlan plan = planRoutes(c.s, 7);
    // ASSERT leaves the test on a wrong count, so the loop below cannot index past the end of the
    // plan.
    ASSERT_EQ(plan.routes.size(), c.routes.size());
    for (std::size_t i = 0; i < c.routes.size(); ++i) {
      EXPECT_EQ(plan.routes[i].kind, c.routes[i].first);
      EXPECT_EQ(plan.routes[i].prefix.toString(), c.routes[i].second);
      EXPECT_EQ(plan.routes[i].table, 2022u);
      // Only device routes carry the index passed in; the other kinds name no interface.
      EXPECT_EQ(plan.routes[i].ifindex, c.routes[i].first == Kind::kDevice ? 7 : 0);
    }
    ASSERT_EQ(plan.rules.size(), c.rules.size());
    for (std::size_t i = 0; i < c.rules.size(); ++i) {
      EXPECT_EQ(plan.rules[i].priority, c.rules[i].first);
      EXPECT_EQ(plan.rules[i].table, c.rules[i].second);
      // The tunnel rule skips the engine's own marked sockets.
      bool tunnel = c.rules[i].second == 2022;
      EXPECT_EQ(plan.rules[i].invert, tunnel);
      EXPECT_EQ(plan.rules[i].fwmark, tunnel ? kDefaultRoutingMark : 0u);
      // Presence is checked rather than value, because the limit on the main-table rule is itself
      // 0.
      EXPECT_EQ(plan.rules[i].suppressPrefixLength.has_value(), !tunnel);
    }
  }
}

// Copies each attribute's payload out of a message, keyed by type, so the map does not depend on
// `m` afterwards. `header` is the size of the family header that follows nlmsghdr, such as rtmsg;
// a wrong size would start the parse in the wrong place.
std::map<uint16_t, std::vector<uint8_t>> attributes(const Message& m, std::size_t header) {
  std::map<uint16_t, std::vector<uint8_t>> out;
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(m.data());
  // Holds only if the builder trimmed its buffer to the message. EXPECT is needed here, as ASSERT
  // cannot be used in a function that returns a value.
  EXPECT_EQ(nlh->nlmsg_len, m.size());
  mnl_attr_parse(
      nlh, static_cast<unsigned>(header),
      [](const nlattr* attr, void* data) {
        const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
        (*static_cast<std::map<uint16_t, std::vector<uint8_t>>*>(data))[mnl_attr_get_type(attr)] = {
            p, p + mnl_attr_get_payload_len(attr)};
        return MNL_CB_OK;
      },
      &out);
  return out;
}

// Reads the value in the machine's byte order, as netlink carries it. An empty vector gives 0, so
// only contains() tells a missing attribute from a zero one.
uint32_t u32(const std::vector<uint8_t>& b) {
  uint32_t v = 0;
  std::memcpy(&v, b.data(), std::min<std::size_t>(4, b.size()));
  return v;
}

TEST(TunAutoRoute, RuleMessageCarriesMarkInversionAndTable) {
  RuleSpec r{true, 9001, 2022, 0x2024, 0x2024, true, std::nullopt};
  Message m = ruleMessage(true, r, 5);
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(m.data());
  EXPECT_EQ(nlh->nlmsg_type, RTM_NEWRULE);
  EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  EXPECT_EQ(nlh->nlmsg_seq, 5u);
  const auto* fr = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(nlh));
  EXPECT_EQ(fr->family, AF_INET6);
  EXPECT_EQ(fr->action, FR_ACT_TO_TBL);
  EXPECT_EQ(fr->flags & FIB_RULE_INVERT, FIB_RULE_INVERT);
  EXPECT_EQ(fr->table, RT_TABLE_UNSPEC);  // a table above 255 travels only as FRA_TABLE
  auto a = attributes(m, sizeof(fib_rule_hdr));
  EXPECT_EQ(u32(a[FRA_PRIORITY]), 9001u);
  EXPECT_EQ(u32(a[FRA_TABLE]), 2022u);
  EXPECT_EQ(u32(a[FRA_FWMARK]), 0x2024u);
  EXPECT_EQ(u32(a[FRA_FWMASK]), 0x2024u);
  EXPECT_FALSE(a.contains(FRA_SUPPRESS_PREFIXLEN));

  // The rule a non-strict plan adds for main, here as a removal. Its mask of 0 leaves the mark
  // out, while its limit of 0 is a set optional.
  RuleSpec main{false, 9000, 254, 0, 0, false, 0u};
  Message del = ruleMessage(false, main, 6);
  EXPECT_EQ(reinterpret_cast<const nlmsghdr*>(del.data())->nlmsg_type, RTM_DELRULE);
  auto b = attributes(del, sizeof(fib_rule_hdr));
  EXPECT_EQ(u32(b[FRA_SUPPRESS_PREFIXLEN]), 0u);
  EXPECT_FALSE(b.contains(FRA_FWMARK));
}

TEST(TunAutoRoute, RouteMessagesByKind) {
  struct Case {
    RouteSpec r;
    uint8_t type;
    bool dst, oif;
  };
  // A /0 prefix has no RTA_DST, and only the device route has an RTA_OIF, so no case expects both.
  std::vector<Case> cases = {
      {{Kind::kDevice, P("0.0.0.0/0"), 2022, 9}, RTN_UNICAST, false, true},
      {{Kind::kUnreachable, P("::/0"), 2022, 0}, RTN_UNREACHABLE, false, false},
      {{Kind::kThrow, P("10.1.2.3/16"), 2022, 0}, RTN_THROW, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r.prefix.toString());
    Message m = routeMessage(true, c.r, 1);
    const auto* rt = static_cast<const rtmsg*>(
        mnl_nlmsg_get_payload(reinterpret_cast<const nlmsghdr*>(m.data())));
    EXPECT_EQ(rt->rtm_type, c.type);
    EXPECT_EQ(rt->rtm_dst_len, c.r.prefix.length);
    auto a = attributes(m, sizeof(rtmsg));
    EXPECT_EQ(u32(a[RTA_TABLE]), 2022u);
    // contains() has to come before a[RTA_DST], because operator[] inserts an empty entry for a
    // missing key.
    EXPECT_EQ(a.contains(RTA_DST), c.dst);
    if (c.dst) {
      EXPECT_EQ(a[RTA_DST], (std::vector<uint8_t>{10, 1, 0, 0}));  // host bits cleared
    }
    EXPECT_EQ(a.contains(RTA_OIF), c.oif);
    if (c.oif) {
      EXPECT_EQ(u32(a[RTA_OIF]), 9u);
    }
  }
}

}  // namespace
}  // namespace engine::protocol::tun
