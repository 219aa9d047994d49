/*
 * Builds route netlink requests as byte vectors and exchanges them with the kernel through libmnl.
 * The message functions fill a Builder and touch no socket; request() sends the result and blocks
 * until the kernel answers it. dump() collects a whole listing, which rulesOfTable() and
 * routesOfTable() turn back into the specs that ruleMessage() and routeMessage() take, so a listed
 * entry can be removed. The calls on a Netlink share one socket and sequence counter, so one
 * exchange must finish before the next begins.
 */
#include "engine/protocol/tun/netlink.h"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace engine::protocol::tun {

namespace {

int family(bool v6) { return v6 ? AF_INET6 : AF_INET; }

std::vector<uint8_t> addressBytes(const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// A message being filled in a buffer big enough for any request built here.
struct Builder {
  // mnl_attr_put does not check for room, so any attribute added to a message must still fit. An
  // IPv6 addressMessage takes 16 + 8 + 20 + 20 + 8 = 72 bytes.
  std::vector<uint8_t> buf = std::vector<uint8_t>(512, 0);
  // Points into `buf`, which therefore must not be reallocated while the message is being filled.
  nlmsghdr* nlh;
  Builder(uint16_t type, uint16_t flags, uint32_t seq) {
    nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    nlh->nlmsg_seq = seq;
  }
  template <class T>
  T* extra() {
    return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh, sizeof(T)));
  }
  void address(uint16_t type, const boost::asio::ip::address& a) {
    auto bytes = addressBytes(a);
    mnl_attr_put(nlh, type, bytes.size(), bytes.data());
  }
  // Cuts the buffer to the length libmnl has kept up to date in the header, then moves it out; the
  // builder is spent afterwards.
  Message done() {
    buf.resize(nlh->nlmsg_len);
    return std::move(buf);
  }
};

}  // namespace

Message routeMessage(bool add, const RouteSpec& r, uint32_t seq) {
  Builder b(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE | NLM_F_EXCL : 0, seq);
  auto* rt = b.extra<rtmsg>();
  rt->rtm_family = static_cast<uint8_t>(r.prefix.address.is_v6() ? AF_INET6 : AF_INET);
  rt->rtm_dst_len = static_cast<uint8_t>(r.prefix.length);
  // The header field has 8 bits: 254 fits, while 2022 goes as RT_TABLE_UNSPEC with the real number
  // in RTA_TABLE below.
  rt->rtm_table =
      r.table < 256 ? static_cast<uint8_t>(r.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  // A removal names no protocol and the widest scope so that it matches a route whoever made it.
  rt->rtm_protocol = add ? RTPROT_STATIC : RTPROT_UNSPEC;
  rt->rtm_scope = !add                                 ? RT_SCOPE_NOWHERE
                  : r.kind == RouteSpec::Kind::kDevice ? RT_SCOPE_LINK
                                                       : RT_SCOPE_UNIVERSE;
  rt->rtm_type = r.kind == RouteSpec::Kind::kDevice        ? RTN_UNICAST
                 : r.kind == RouteSpec::Kind::kUnreachable ? RTN_UNREACHABLE
                                                           : RTN_THROW;
  mnl_attr_put_u32(b.nlh, RTA_TABLE, r.table);
  if (r.prefix.length > 0) b.address(RTA_DST, r.prefix.network().address);
  if (r.kind == RouteSpec::Kind::kDevice)
    mnl_attr_put_u32(b.nlh, RTA_OIF, static_cast<uint32_t>(r.ifindex));
  return b.done();
}

Message ruleMessage(bool add, const RuleSpec& r, uint32_t seq) {
  Builder b(add ? RTM_NEWRULE : RTM_DELRULE, add ? NLM_F_CREATE | NLM_F_EXCL : 0, seq);
  auto* fr = b.extra<fib_rule_hdr>();
  fr->family = static_cast<uint8_t>(family(r.v6));
  fr->table = r.table < 256 ? static_cast<uint8_t>(r.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  fr->action = FR_ACT_TO_TBL;
  if (r.invert) fr->flags |= FIB_RULE_INVERT;
  mnl_attr_put_u32(b.nlh, FRA_PRIORITY, r.priority);
  mnl_attr_put_u32(b.nlh, FRA_TABLE, r.table);
  if (r.fwmask) {
    mnl_attr_put_u32(b.nlh, FRA_FWMARK, r.fwmark);
    mnl_attr_put_u32(b.nlh, FRA_FWMASK, r.fwmask);
  }
  // Tests presence, not value: a limit of 0 has to be sent, and it is the one planRoutes uses.
  if (r.suppressPrefixLength)
    mnl_attr_put_u32(b.nlh, FRA_SUPPRESS_PREFIXLEN, *r.suppressPrefixLength);
  return b.done();
}

Message addressMessage(const netstack::IpPrefix& p, int ifindex, uint32_t seq) {
  // With replace instead of exclusive create, setting an address the device already has is not an
  // error.
  Builder b(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, seq);
  auto* ifa = b.extra<ifaddrmsg>();
  ifa->ifa_family = static_cast<uint8_t>(p.address.is_v6() ? AF_INET6 : AF_INET);
  ifa->ifa_prefixlen = static_cast<uint8_t>(p.length);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<uint32_t>(ifindex);
  // The address goes in whole, host bits included, unlike a route's destination. Giving the same
  // one as local and as peer address means there is no separate peer.
  b.address(IFA_LOCAL, p.address);
  b.address(IFA_ADDRESS, p.address);
  // Skips duplicate address detection, during which a new IPv6 address would stay tentative.
  if (p.address.is_v6()) mnl_attr_put_u32(b.nlh, IFA_FLAGS, IFA_F_NODAD);
  return b.done();
}

Message linkMessage(int ifindex, uint32_t mtu, bool up, uint32_t seq) {
  Builder b(RTM_NEWLINK, 0, seq);
  auto* ifi = b.extra<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  // The change mask limits the request to IFF_UP; the link's other flags stay as they are.
  ifi->ifi_change = IFF_UP;
  ifi->ifi_flags = up ? IFF_UP : 0;
  // An `mtu` of 0 leaves the current MTU alone.
  if (mtu) mnl_attr_put_u32(b.nlh, IFLA_MTU, mtu);
  return b.done();
}

Netlink::Netlink() {
  nl_ = mnl_socket_open(NETLINK_ROUTE);
  if (!nl_) throw std::system_error(errno, std::generic_category(), "open route netlink");
  if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
    // Saved first, because closing may overwrite errno. The close is needed here since the
    // destructor does not run when the constructor throws.
    int e = errno;
    mnl_socket_close(nl_);
    throw std::system_error(e, std::generic_category(), "bind route netlink");
  }
  portid_ = mnl_socket_get_portid(nl_);
}

Netlink::~Netlink() { mnl_socket_close(nl_); }

void Netlink::request(const Message& msg, const std::string& what) {
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(msg.data());
  if (mnl_socket_sendto(nl_, msg.data(), msg.size()) < 0)
    throw std::system_error(errno, std::generic_category(), what);
  std::vector<uint8_t> buf(MNL_SOCKET_BUFFER_SIZE);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
    if (n < 0) throw std::system_error(errno, std::generic_category(), what);
    // mnl_cb_run checks the reply's sequence number and port id, and turns a kernel error into -1
    // with errno set. An ack gives MNL_CB_STOP; a larger result means the answer is still to come,
    // so the loop reads on.
    int rc =
        mnl_cb_run(buf.data(), static_cast<size_t>(n), nlh->nlmsg_seq, portid_, nullptr, nullptr);
    if (rc == -1) throw std::system_error(errno, std::generic_category(), what);
    if (rc <= MNL_CB_STOP) return;  // the ack
  }
}

std::vector<std::vector<uint8_t>> Netlink::dump(uint16_t type, bool v6) {
  uint8_t req[64] = {};
  auto* nlh = mnl_nlmsg_put_header(req);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = nextSeq();
  // rtmsg serves for RTM_GETRULE too: it is as long as fib_rule_hdr and has the family in the same
  // first byte.
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rt->rtm_family = static_cast<uint8_t>(family(v6));
  if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0)
    throw std::system_error(errno, std::generic_category(), "netlink dump");
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buf(MNL_SOCKET_BUFFER_SIZE);
  auto keep = [](const nlmsghdr* m, void* data) {
    auto* o = static_cast<std::vector<std::vector<uint8_t>>*>(data);
    const auto* p = reinterpret_cast<const uint8_t*>(m);
    // Copied, because the next receive overwrites `buf`.
    o->emplace_back(p, p + m->nlmsg_len);
    return MNL_CB_OK;
  };
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
    if (n < 0) throw std::system_error(errno, std::generic_category(), "netlink dump");
    int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), nlh->nlmsg_seq, portid_, keep, &out);
    if (rc == -1) throw std::system_error(errno, std::generic_category(), "netlink dump");
    // The end-of-dump message gives MNL_CB_STOP; until then a long listing continues in further
    // receives.
    if (rc <= MNL_CB_STOP) break;
  }
  return out;
}

namespace {

// Attributes indexed by type, null where absent. The pointers lead into the parsed message, which
// must outlive them.
struct Attrs {
  const nlattr* tb[64] = {};
};

Attrs parse(const nlmsghdr* m, std::size_t header) {
  Attrs a;
  mnl_attr_parse(
      m, static_cast<unsigned>(header),
      [](const nlattr* attr, void* data) {
        auto type = mnl_attr_get_type(attr);
        // Types that do not fit in `tb` are skipped, so a kernel that sends more attributes does
        // no harm to the array.
        if (type < 64) static_cast<Attrs*>(data)->tb[type] = attr;
        return MNL_CB_OK;
      },
      &a);
  return a;
}

// `v6` decides whether 16 or 4 bytes are read, so it must be the family of the message the
// attribute came from.
boost::asio::ip::address addressOf(const nlattr* attr, bool v6) {
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
  if (v6) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), p, b.size());
    return boost::asio::ip::address_v6(b);
  }
  boost::asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), p, b.size());
  return boost::asio::ip::address_v4(b);
}

}  // namespace

std::vector<RuleSpec> Netlink::rulesOfTable(bool v6, uint32_t table) {
  std::vector<RuleSpec> out;
  for (const auto& raw : dump(RTM_GETRULE, v6)) {
    const auto* m = reinterpret_cast<const nlmsghdr*>(raw.data());
    const auto* fr = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(m));
    Attrs a = parse(m, sizeof(fib_rule_hdr));
    RuleSpec r;
    r.v6 = v6;
    // The attribute comes first because the 8-bit header field cannot hold a table such as 2022.
    r.table = a.tb[FRA_TABLE] ? mnl_attr_get_u32(a.tb[FRA_TABLE]) : fr->table;
    if (r.table != table) continue;
    r.priority = a.tb[FRA_PRIORITY] ? mnl_attr_get_u32(a.tb[FRA_PRIORITY]) : 0;
    if (a.tb[FRA_FWMARK]) r.fwmark = mnl_attr_get_u32(a.tb[FRA_FWMARK]);
    if (a.tb[FRA_FWMASK]) r.fwmask = mnl_attr_get_u32(a.tb[FRA_FWMASK]);
    r.invert = (fr->flags & FIB_RULE_INVERT) != 0;
    if (a.tb[FRA_SUPPRESS_PREFIXLEN]) {
      uint32_t s = mnl_attr_get_u32(a.tb[FRA_SUPPRESS_PREFIXLEN]);
      // All ones counts as no limit and leaves the optional empty, so ruleMessage() sends no such
      // attribute when the rule is removed.
      if (s != 0xffffffffu) r.suppressPrefixLength = s;
    }
    out.push_back(r);
  }
  return out;
}

std::vector<RouteSpec> Netlink::routesOfTable(bool v6, uint32_t table) {
  std::vector<RouteSpec> out;
  for (const auto& raw : dump(RTM_GETROUTE, v6)) {
    const auto* m = reinterpret_cast<const nlmsghdr*>(raw.data());
    const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    Attrs a = parse(m, sizeof(rtmsg));
    uint32_t t = a.tb[RTA_TABLE] ? mnl_attr_get_u32(a.tb[RTA_TABLE]) : rt->rtm_table;
    if (t != table) continue;
    RouteSpec r;
    r.table = t;
    // Any type besides these two reads as kDevice, so its removal is requested as a unicast route.
    r.kind = rt->rtm_type == RTN_UNREACHABLE ? RouteSpec::Kind::kUnreachable
             : rt->rtm_type == RTN_THROW     ? RouteSpec::Kind::kThrow
                                             : RouteSpec::Kind::kDevice;
    // The kernel sends no RTA_DST for a default route; it becomes the family's zero address, with
    // the length of 0 taken from the header.
    r.prefix.address = a.tb[RTA_DST] ? addressOf(a.tb[RTA_DST], v6)
                       : v6          ? boost::asio::ip::address(boost::asio::ip::address_v6())
                                     : boost::asio::ip::address(boost::asio::ip::address_v4());
    r.prefix.length = rt->rtm_dst_len;
    // An index read for a kind other than kDevice has no effect on removal, as routeMessage()
    // sends RTA_OIF for kDevice alone.
    if (a.tb[RTA_OIF]) r.ifindex = static_cast<int>(mnl_attr_get_u32(a.tb[RTA_OIF]));
    out.push_back(r);
  }
  return out;
}

}  // namespace engine::protocol::tun
