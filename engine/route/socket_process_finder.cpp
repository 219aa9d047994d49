#include "engine/route/socket_process_finder.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

namespace engine::route {

namespace asio = boost::asio;

namespace {

// A socket the diagnostics listed with the port asked for.
struct DiagSocket {
  std::array<uint8_t, 16> address{};  // the socket's own address, 4 or 16 bytes used
  bool connected = false;
  uint32_t uid = 0;
  uint32_t inode = 0;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

template <class T>
void append(std::vector<uint8_t>& out, const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

// One dump request of `family`/`protocol` sockets whose own port is `port`. The port is matched
// by the kernel (a bytecode filter of one condition: any address, this port); the address here.
std::vector<uint8_t> dumpRequest(uint8_t family, uint8_t protocol, uint16_t port) {
  inet_diag_bc_op op{};
  inet_diag_hostcond cond{};
  const auto codeLength = static_cast<uint16_t>(sizeof op + sizeof cond);
  op.code = INET_DIAG_BC_S_COND;
  op.yes = codeLength;     // past the end: accepted
  op.no = codeLength + 4;  // beyond the end: rejected
  cond.family = AF_UNSPEC;
  cond.prefix_len = 0;
  cond.port = port;
  nlattr attr{};
  attr.nla_type = INET_DIAG_REQ_BYTECODE;
  attr.nla_len = static_cast<uint16_t>(NLA_HDRLEN + codeLength);
  inet_diag_req_v2 req{};
  req.sdiag_family = family;
  req.sdiag_protocol = protocol;
  req.idiag_states = ~0u;
  nlmsghdr header{};
  header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header.nlmsg_seq = 1;
  std::vector<uint8_t> out;
  append(out, header);
  append(out, req);
  append(out, attr);
  append(out, op);
  append(out, cond);
  reinterpret_cast<nlmsghdr*>(out.data())->nlmsg_len = static_cast<uint32_t>(out.size());
  return out;
}

// The sockets of `family`/`protocol` whose own port is `port`; empty when the kernel cannot say.
std::vector<DiagSocket> socketsOnPort(uint8_t family, uint8_t protocol, uint16_t port) {
  std::vector<DiagSocket> found;
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return found;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto request = dumpRequest(family, protocol, port);
  if (::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return found;
  alignas(nlmsghdr) std::array<uint8_t, 32 * 1024> buf;
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n <= 0) return found;
    auto* h = reinterpret_cast<nlmsghdr*>(buf.data());
    int left = static_cast<int>(n);
    for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return found;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(msg->id.idiag_sport) != port) continue;
      // No process holds a socket of inode 0 (a closed connection's TIME_WAIT entry, an orphan):
      // such an entry on the same port is an earlier connection's, never the one asked about.
      if (msg->idiag_inode == 0) continue;
      DiagSocket s;
      std::memcpy(s.address.data(), msg->id.idiag_src, 16);
      s.connected = msg->id.idiag_dport != 0;
      s.uid = msg->idiag_uid;
      s.inode = msg->idiag_inode;
      found.push_back(s);
    }
  }
}

// The socket at `source`: a connected one before one that is not (a UDP client may send from
// an unconnected socket).
std::optional<DiagSocket> socketAt(adapter::Network network, const asio::ip::address& source,
                                   uint16_t port) {
  const uint8_t protocol = network == adapter::Network::kTcp ? IPPROTO_TCP : IPPROTO_UDP;
  struct Query {
    uint8_t family;
    std::array<uint8_t, 16> address;
    std::size_t length;
  };
  std::vector<Query> queries;
  if (source.is_v4()) {
    auto v4 = source.to_v4().to_bytes();
    Query q4{AF_INET, {}, 4};
    std::memcpy(q4.address.data(), v4.data(), 4);
    queries.push_back(q4);
    // A socket of the IPv6 family sends from IPv4 addresses in their mapped form.
    auto mapped = asio::ip::make_address_v6(asio::ip::v4_mapped, source.to_v4()).to_bytes();
    Query q6{AF_INET6, {}, 16};
    std::memcpy(q6.address.data(), mapped.data(), 16);
    queries.push_back(q6);
  } else {
    auto v6 = source.to_v6().to_bytes();
    Query q6{AF_INET6, {}, 16};
    std::memcpy(q6.address.data(), v6.data(), 16);
    queries.push_back(q6);
  }
  std::optional<DiagSocket> unconnected;
  for (const auto& q : queries) {
    for (const auto& s : socketsOnPort(q.family, protocol, port)) {
      // A socket bound to every address sends from any of them.
      const bool any = std::all_of(s.address.begin(), s.address.begin() + q.length,
                                   [](uint8_t b) { return b == 0; });
      if (!any && std::memcmp(s.address.data(), q.address.data(), q.length) != 0) continue;
      if (s.connected && !any) return s;
      if (!unconnected) unconnected = s;
    }
  }
  return unconnected;
}

bool isNumber(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

std::string readLink(const std::string& path) {
  std::array<char, 4096> buf;
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// The executable of the process that holds the socket `inode` among its descriptors.
std::string programHolding(const std::string& procRoot, uint32_t inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir(procRoot.c_str());
  if (!proc) return {};
  std::string program;
  while (dirent* p = ::readdir(proc)) {
    if (!isNumber(p->d_name)) continue;
    const std::string dir = procRoot + "/" + p->d_name;
    DIR* fds = ::opendir((dir + "/fd").c_str());
    if (!fds) continue;  // gone, or another user's
    bool holds = false;
    while (dirent* f = ::readdir(fds)) {
      if (isNumber(f->d_name) && readLink(dir + "/fd/" + f->d_name) == wanted) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (holds) {
      program = readLink(dir + "/exe");
      break;
    }
  }
  ::closedir(proc);
  return program;
}

std::string userNameOf(uint32_t uid) {
  passwd entry{};
  passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &result) != 0 || !result) return {};
  return result->pw_name ? result->pw_name : "";
}

}  // namespace

std::optional<adapter::ProcessInfo> SocketProcessFinder::find(
    adapter::Network network, const adapter::Socksaddr& source) const {
  if (!source.hasAddr() || source.port == 0) return std::nullopt;
  asio::ip::address address = source.addr;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  auto socket = socketAt(network, address, source.port);
  if (!socket) return std::nullopt;
  adapter::ProcessInfo info;
  info.userId = socket->uid;
  info.userName = userNameOf(socket->uid);
  if (socket->inode != 0) info.path = programHolding(procRoot_, socket->inode);
  auto slash = info.path.rfind('/');
  info.name = slash == std::string::npos ? info.path : info.path.substr(slash + 1);
  return info;
}

}  // namespace engine::route
