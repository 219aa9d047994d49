#include "engine/exec/coro_warnings.h"
#include "engine/protocol/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/exec/async.h"
#include "engine/netstack/packet_io.h"
#include "engine/option/address.h"
#include "engine/route/own_listeners.h"
#include "engine/route/rule.h"
#include "engine/transport/tcp/socket_reactor.h"
#include "engine/transport/tcp/tcp_stream.h"

namespace engine::protocol {

namespace asio = boost::asio;
using adapter::Task;
using asio::ip::tcp;
using asio::ip::udp;

DialerSettings DialerSettings::fromOptions(const option::DialerOptions& o) {
  DialerSettings s;
  s.detour = o.detour;
  s.bindInterface = o.bindInterface;
  s.bindAddress4 = o.inet4BindAddress;
  s.bindAddress6 = o.inet6BindAddress;
  s.routingMark = o.routingMark;
  s.connectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(o.connectTimeout);
  const auto strategy = o.domainResolver.strategy != option::DomainStrategy::AsIs
                            ? o.domainResolver.strategy
                            : o.domainStrategy;
  s.strategy = adapter::fromOption(strategy);
  s.tcpFastOpen = o.tcpFastOpen;
  s.bindAddressNoPort = o.bindAddressNoPort;
  s.disableKeepAlive = o.disableTcpKeepAlive;
  // The kernel counts the probes' times in whole seconds: a part of one counts as one.
  s.keepAliveIdle = std::chrono::ceil<std::chrono::seconds>(o.tcpKeepAlive);
  s.keepAliveInterval = std::chrono::ceil<std::chrono::seconds>(o.tcpKeepAliveInterval);
  s.udpFragment = o.udpFragment;
  s.resolverServer = o.domainResolver.server;
  s.fallbackDelay = std::chrono::duration_cast<std::chrono::milliseconds>(o.fallbackDelay);
  return s;
}

namespace {

// Asks one DNS server of the instance's resolver (no rules), with a strategy of its own where the
// caller asks "as is", and the entry's tuning (time limit, cache, TTL, client subnet) where the
// caller gives none.
class NamedServerResolver final : public adapter::DnsResolver {
 public:
  NamedServerResolver(adapter::DnsResolver* inner, std::string server,
                      adapter::DomainStrategy strategy, adapter::LookupTuning tuning)
      : inner_(inner),
        server_(std::move(server)),
        strategy_(strategy),
        tuning_(std::move(tuning)) {}
  Task<std::vector<asio::ip::address>> lookup(const std::string& domain,
                                              adapter::DomainStrategy strategy) override {
    if (strategy == adapter::DomainStrategy::kAsIs) strategy = strategy_;
    co_return co_await inner_->lookupTuned(server_, domain, strategy, tuning_);
  }
  Task<std::vector<asio::ip::address>> lookupWith(const std::string& server,
                                                  const std::string& domain,
                                                  adapter::DomainStrategy strategy,
                                                  std::chrono::milliseconds timeout) override {
    adapter::LookupTuning tuning = tuning_;
    if (timeout.count() != 0) tuning.timeout = timeout;
    co_return co_await lookupTuned(server, domain, strategy, tuning);
  }
  Task<std::vector<asio::ip::address>> lookupTuned(const std::string& server,
                                                   const std::string& domain,
                                                   adapter::DomainStrategy strategy,
                                                   const adapter::LookupTuning& tuning) override {
    if (strategy == adapter::DomainStrategy::kAsIs) strategy = strategy_;
    co_return co_await inner_->lookupTuned(server.empty() ? server_ : server, domain, strategy,
                                           tuning);
  }
  bool same(const adapter::DnsResolver* inner, const std::string& server,
            adapter::DomainStrategy strategy, const adapter::LookupTuning& tuning) const {
    return inner_ == inner && server_ == server && strategy_ == strategy && tuning_ == tuning;
  }

 private:
  adapter::DnsResolver* inner_;
  std::string server_;
  adapter::DomainStrategy strategy_;
  adapter::LookupTuning tuning_;
};

}  // namespace

adapter::DnsResolver* DomainResolvers::get(adapter::DnsResolver* inner, const std::string& server,
                                           adapter::DomainStrategy strategy,
                                           const adapter::LookupTuning& tuning) {
  if (inner == nullptr || (server.empty() && strategy == adapter::DomainStrategy::kAsIs &&
                           tuning == adapter::LookupTuning{}))
    return inner;
  std::lock_guard lock(mu_);
  for (const auto& r : made_)
    if (static_cast<const NamedServerResolver&>(*r).same(inner, server, strategy, tuning))
      return r.get();
  made_.push_back(std::make_unique<NamedServerResolver>(inner, server, strategy, tuning));
  return made_.back().get();
}

adapter::DnsResolver* resolverFor(const option::DialerOptions& options, BuildContext& ctx) {
  const option::DomainResolver& r =
      options.domainResolver.empty() ? ctx.defaultDomainResolver : options.domainResolver;
  if (!r.clientSubnet.empty() && !option::isIpAddressOrPrefix(r.clientSubnet))
    throw std::invalid_argument("domain_resolver.client_subnet: not an IP address or prefix: " +
                                r.clientSubnet);
  adapter::LookupTuning tuning;
  tuning.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(r.timeout);
  tuning.disableCache = r.disableCache;
  tuning.rewriteTtl = r.rewriteTtl;
  tuning.clientSubnet = r.clientSubnet;
  if (!ctx.domainResolvers) ctx.domainResolvers = std::make_shared<DomainResolvers>();
  return ctx.domainResolvers->get(ctx.resolver, r.server, adapter::fromOption(r.strategy), tuning);
}

std::vector<asio::ip::address> applyStrategy(std::vector<asio::ip::address> addrs,
                                             adapter::DomainStrategy strategy) {
  using adapter::DomainStrategy;
  auto v4 = [](const asio::ip::address& a) { return a.is_v4(); };
  switch (strategy) {
    case DomainStrategy::kAsIs:
      break;
    case DomainStrategy::kPreferIpv4:
      std::stable_partition(addrs.begin(), addrs.end(), v4);
      break;
    case DomainStrategy::kPreferIpv6:
      std::stable_partition(addrs.begin(), addrs.end(), [&](auto& a) { return !v4(a); });
      break;
    case DomainStrategy::kIpv4Only:
      std::erase_if(addrs, [&](auto& a) { return !v4(a); });
      break;
    case DomainStrategy::kIpv6Only:
      std::erase_if(addrs, v4);
      break;
  }
  return addrs;
}

Task<std::vector<asio::ip::address>> SystemResolver::lookup(const std::string& domain,
                                                            adapter::DomainStrategy strategy) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto results = co_await resolver.async_resolve(domain, "0", asio::use_awaitable);
  std::vector<asio::ip::address> out;
  for (const auto& r : results) {
    auto a = r.endpoint().address();
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  out = applyStrategy(std::move(out), strategy);
  if (out.empty()) {
    throw boost::system::system_error(asio::error::host_not_found, "lookup " + domain);
  }
  co_return out;
}

namespace {

template <typename Socket>
void setOption(Socket& s, int level, int name, int value, const char* what) {
  if (::setsockopt(s.native_handle(), level, name, &value, sizeof value) != 0)
    throw boost::system::system_error(errno, boost::system::system_category(), what);
}

template <typename Socket>
void prepareSocket(Socket& s, const DialerSettings& d, bool v4) {
  if (!d.bindInterface.empty()) {
    if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, d.bindInterface.c_str(),
                     static_cast<socklen_t>(d.bindInterface.size())) != 0) {
      throw boost::system::system_error(errno, boost::system::system_category(),
                                        "bind interface " + d.bindInterface);
    }
  }
  if (d.routingMark) {
    if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_MARK, &d.routingMark,
                     sizeof d.routingMark) != 0) {
      throw boost::system::system_error(errno, boost::system::system_category(), "routing mark");
    }
  }
  const std::string& bind = v4 ? d.bindAddress4 : d.bindAddress6;
  if (!bind.empty()) {
    if (d.bindAddressNoPort)
      setOption(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1, "bind_address_no_port");
    s.bind(typename Socket::endpoint_type(asio::ip::make_address(bind), 0));
  }
}

// Keep-alive probes of a TCP connection (times of at least a second, at most the kernel's limit).
void setKeepAlive(tcp::socket& s, const DialerSettings& d) {
  if (d.disableKeepAlive) {
    setOption(s, SOL_SOCKET, SO_KEEPALIVE, 0, "disable_tcp_keep_alive");
    return;
  }
  if (d.keepAliveIdle.count() == 0 && d.keepAliveInterval.count() == 0) return;
  setOption(s, SOL_SOCKET, SO_KEEPALIVE, 1, "tcp_keep_alive");
  const auto seconds = [](std::chrono::seconds t) {
    return static_cast<int>(std::clamp<std::int64_t>(t.count(), 1, 32767));
  };
  if (d.keepAliveIdle.count() != 0)
    setOption(s, IPPROTO_TCP, TCP_KEEPIDLE, seconds(d.keepAliveIdle), "tcp_keep_alive");
  if (d.keepAliveInterval.count() != 0)
    setOption(s, IPPROTO_TCP, TCP_KEEPINTVL, seconds(d.keepAliveInterval),
              "tcp_keep_alive_interval");
}

// Lets the kernel fragment datagrams larger than the path MTU instead of sending them with
// "don't fragment" (and failing with EMSGSIZE once it learnt the path's MTU).
void allowFragments(udp::socket& s, bool v4) {
  const int dont = IP_PMTUDISC_DONT, dont6 = IPV6_PMTUDISC_DONT;
  int r = ::setsockopt(s.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont);
  if (r == 0 && !v4)
    r = ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &dont6, sizeof dont6);
  if (r != 0)
    throw boost::system::system_error(errno, boost::system::system_category(), "udp_fragment");
}

// A TCP socket that is non-blocking from its start, so that its connect returns at once.
tcp::socket openNonBlocking(const asio::any_io_executor& ex, const tcp& protocol) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category(), "socket");
  tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    throw boost::system::system_error(ec, "socket");
  }
  transport::markNotDuplicated(sock);
  return sock;
}

// Whether a connect in progress has finished: {} once connected, in_progress while it is not,
// else the reason it failed. The connection's state answers in one call; the error is asked
// only of a connect that failed.
boost::system::error_code connectOutcome(tcp::socket& sock) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(sock.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
    return {errno, boost::system::system_category()};
  if (info.tcpi_state == TCP_SYN_SENT || info.tcpi_state == TCP_SYN_RECV)
    return asio::error::in_progress;
  int err = 0;
  if (info.tcpi_state == TCP_CLOSE) {
    len = sizeof err;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) err = ECONNREFUSED;
  }
  return {err, boost::system::system_category()};
}

// Starts connecting a non-blocking socket: {} when it is connected already (a loopback peer
// answers within the call), in_progress when it goes on, else the failure.
boost::system::error_code startConnect(tcp::socket& sock, const tcp::endpoint& to) {
  int r;
  do {
    r = ::connect(sock.native_handle(), to.data(), static_cast<socklen_t>(to.size()));
  } while (r != 0 && errno == EINTR);
  if (r == 0) return {};
  if (errno != EINPROGRESS) return {errno, boost::system::system_category()};
  return connectOutcome(sock);
}

// Waits for a connect in progress to finish; operation_aborted when the socket was cancelled.
Task<boost::system::error_code> finishConnect(tcp::socket& sock) {
  for (;;) {
    boost::system::error_code ec;
    co_await sock.async_wait(tcp::socket::wait_write,
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    // A readiness report may come early: the connect's outcome decides.
    ec = connectOutcome(sock);
    if (ec != asio::error::in_progress) co_return ec;
  }
}

// The instance never connects or sends to one of its own listening addresses: what it sent would
// come back in there and be routed again.
void refuseOwnListener(const route::OwnListeners* own, adapter::Network network,
                       const asio::ip::address& to, uint16_t port) {
  if (own && own->reaches(network, to, port)) {
    throw std::runtime_error(
        "refused: " + adapter::Socksaddr::fromEndpoint(tcp::endpoint(to, port)).toString() +
        " is a listening address of this instance (the connection would loop)");
  }
}

// Datagrams over a plain UDP socket; destinations given by name are resolved once and kept.
class UdpPacketConn final : public adapter::PacketConn {
 public:
  UdpPacketConn(udp::socket s, adapter::DnsResolver* resolver, adapter::DomainStrategy strategy,
                const route::OwnListeners* own)
      : socket_(std::move(s)), resolver_(resolver), strategy_(strategy), own_(own) {
    boost::system::error_code ec;
    v6_ = socket_.local_endpoint(ec).address().is_v6();  // bound: the family stays
  }
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  Task<std::size_t> readFrom(asio::mutable_buffer buf, adapter::Socksaddr& from) override {
    udp::endpoint ep;
    std::size_t n = co_await socket_.async_receive_from(buf, ep, asio::use_awaitable);
    from = adapter::Socksaddr::fromEndpoint(ep);
    auto it = names_.find(from.addr);
    if (it != names_.end()) from.domain = it->second;
    co_return n;
  }
  Task<void> writeTo(asio::const_buffer buf, const adapter::Socksaddr& to) override {
    co_await socket_.async_send_to(buf, co_await target(to), asio::use_awaitable);
  }
  Task<std::size_t> readBatchFrom(std::span<const asio::mutable_buffer> bufs,
                                  std::span<std::size_t> sizes,
                                  std::span<adapter::Socksaddr> from) override {
    std::array<sockaddr_storage, netstack::kDatagramBatch> addrs;
    std::array<socklen_t, netstack::kDatagramBatch> lens;
    const int fd = socket_.native_handle();
    std::size_t at = 0, n = netstack::receiveDatagrams(fd, bufs, sizes, addrs, lens);
    if (n == 0) {
      // Nothing waiting: the first one through an asynchronous read (which misses no wake-up),
      // then what came with it (an error there shows on the next call).
      sizes[0] = co_await readFrom(bufs[0], from[0]);
      at = 1;
      try {
        n = netstack::receiveDatagrams(fd, bufs.subspan(1), sizes.subspan(1), addrs, lens);
      } catch (const boost::system::system_error&) {
        n = 0;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      udp::endpoint ep;
      std::memcpy(ep.data(), &addrs[i], std::min<std::size_t>(lens[i], sizeof addrs[i]));
      auto& f = from[at + i];
      f = adapter::Socksaddr::fromEndpoint(ep);
      if (auto it = names_.find(f.addr); it != names_.end()) f.domain = it->second;
    }
    co_return at + n;
  }
  Task<void> writeBatchTo(std::span<const asio::const_buffer> bufs,
                          const adapter::Socksaddr& to) override {
    const udp::endpoint ep = co_await target(to);
    auto ec = co_await netstack::sendAll(
        bufs,
        [&](std::span<const asio::const_buffer> some) {
          return netstack::sendDatagrams(socket_.native_handle(), ep.data(), socklen_t(ep.size()),
                                         some);
        },
        [&](asio::const_buffer b) -> Task<std::error_code> {
          boost::system::error_code e;
          co_await socket_.async_send_to(b, ep, asio::redirect_error(asio::use_awaitable, e));
          co_return std::error_code(e.value(), std::system_category());
        });
    if (ec) throw boost::system::system_error(ec.value(), boost::system::system_category(), "send");
  }
  void close() noexcept override {
    boost::system::error_code ec;
    socket_.close(ec);
  }
  udp::socket* udpSocket() override { return &socket_; }
  void setReceiveBuffer(std::size_t bytes) noexcept override {
    int size = int(std::min<std::size_t>(bytes, std::numeric_limits<int>::max() / 2));
    // Past net.core.rmem_max only with CAP_NET_ADMIN; without it the limit caps the size.
    if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

 private:
  // Where a datagram for `to` goes: names resolved once, IPv4 mapped on an IPv6 socket.
  Task<udp::endpoint> target(const adapter::Socksaddr& to) {
    asio::ip::address addr = to.addr;
    if (!to.hasAddr()) {
      auto it = resolved_.find(to.domain);
      if (it == resolved_.end()) {
        auto addrs = co_await resolver_->lookup(to.domain, strategy_);
        it = resolved_.emplace(to.domain, addrs.front()).first;
        names_[addrs.front()] = to.domain;
      }
      addr = it->second;
    }
    refuseOwnListener(own_, adapter::Network::kUdp, addr, to.port);
    if (v6_ && addr.is_v4()) addr = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4());
    co_return udp::endpoint(addr, to.port);
  }

  udp::socket socket_;
  bool v6_ = false;
  adapter::DnsResolver* resolver_;
  adapter::DomainStrategy strategy_;
  const route::OwnListeners* own_;
  std::map<std::string, asio::ip::address> resolved_;
  std::map<asio::ip::address, std::string> names_;
};

class SystemDialer final : public adapter::Dialer {
 public:
  SystemDialer(DialerSettings s, adapter::DnsResolver* resolver, BuildContext& ctx)
      : s_(std::move(s)),
        resolver_(resolver),
        defaultTimeout_(ctx.limits.connectTimeout),
        clock_(*ctx.clock),
        own_(ctx.ownListeners) {}

  Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& dest,
                                   const adapter::Metadata&) override {
    auto ex = co_await asio::this_coro::executor;
    std::vector<asio::ip::address> addrs;
    if (dest.hasAddr()) {
      addrs.push_back(dest.addr);
    } else {
      if (!resolver_) throw std::runtime_error("no resolver for " + dest.domain);
      addrs = co_await resolver_->lookup(dest.domain, s_.strategy);
    }
    const bool prefers = s_.strategy == adapter::DomainStrategy::kPreferIpv4 ||
                         s_.strategy == adapter::DomainStrategy::kPreferIpv6;
    Attempts first, second;
    // The addresses come ordered by the strategy: the preferred family first.
    for (const auto& a : addrs)
      (prefers && s_.fallbackDelay.count() > 0 && a.is_v4() != addrs.front().is_v4() ? second
                                                                                     : first)
          .addrs.push_back(a);
    if (second.addrs.empty()) {
      co_await connectInOrder(first, dest.port, nullptr);
    } else {
      co_await race(ex, first, second, dest.port);
    }
    for (auto* run : {&first, &second})
      if (run->won) co_return std::make_unique<transport::TcpStream>(std::move(*run->won));
    if (first.error) std::rethrow_exception(first.error);
    if (second.error) std::rethrow_exception(second.error);
    throw boost::system::system_error(first.last, "connect " + dest.toString());
  }

  Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr& dest,
                                            const adapter::Metadata&) override {
    auto ex = co_await asio::this_coro::executor;
    bool v4 =
        dest.hasAddr() ? dest.addr.is_v4() : s_.strategy == adapter::DomainStrategy::kIpv4Only;
    udp::socket sock(ex);
    if (v4) {
      sock.open(udp::v4());
    } else {
      sock.open(udp::v6());
      sock.set_option(asio::ip::v6_only(false));
    }
    prepareSocket(sock, s_, v4);
    if (s_.udpFragment) allowFragments(sock, v4);
    if (!sock.local_endpoint().port()) sock.bind(udp::endpoint(v4 ? udp::v4() : udp::v6(), 0));
    co_return std::make_unique<UdpPacketConn>(std::move(sock), resolver_, s_.strategy, own_);
  }

 private:
  // One family's addresses, tried one after the other; another coroutine may stop the run.
  struct Attempts {
    std::vector<asio::ip::address> addrs;
    tcp::socket* current = nullptr;  // the socket connecting now
    bool stopped = false, done = false;
    std::optional<tcp::socket> won;
    boost::system::error_code last = asio::error::host_not_found;
    std::exception_ptr error;  // a failure other than the connects'
  };

  // Connects to the first of run.addrs that answers within the connect time-out; cancels `wake`,
  // when given, once the run is done (and touches neither afterwards).
  Task<void> connectInOrder(Attempts& run, uint16_t port, asio::steady_timer* wake) {
    auto ex = co_await asio::this_coro::executor;
    const auto timeout = s_.connectTimeout.count() > 0 ? s_.connectTimeout : defaultTimeout_;
    try {
      for (const auto& a : run.addrs) {
        if (run.stopped) break;
        refuseOwnListener(own_, adapter::Network::kTcp, a, port);
        tcp::socket sock = openNonBlocking(ex, a.is_v4() ? tcp::v4() : tcp::v6());
        prepareSocket(sock, s_, a.is_v4());
        setKeepAlive(sock, s_);
        if (s_.tcpFastOpen) {
          // A kernel without it leaves the socket as it was: the connection goes the usual way.
          const int on = 1;
          ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof on);
        }
        const tcp::endpoint to(a, port);
        boost::system::error_code ec = startConnect(sock, to);
        bool expired = false;
        if (ec == asio::error::in_progress) {
          adapter::Deadline deadline(
              ex, timeout,
              [&sock] {
                boost::system::error_code ignored;
                sock.cancel(ignored);
              },
              clock_);
          run.current = &sock;
          ec = co_await finishConnect(sock);
          run.current = nullptr;
          deadline.cancel();  // from here on the expiry no longer touches the socket
          expired = deadline.expired();
        }
        if (!ec && !expired && !run.stopped) {
          run.won.emplace(std::move(sock));
          break;
        }
        run.last = expired ? asio::error::timed_out : ec;
      }
    } catch (...) {
      run.error = std::current_exception();
    }
    run.current = nullptr;
    run.done = true;
    if (wake) wake->cancel();
  }

  // Fast fallback: `first` (the preferred family) alone until the fallback delay passes or it
  // fails, then `second` beside it; the first connection wins and the other run is stopped.
  // Both runs have ended when this returns.
  Task<void> race(const asio::any_io_executor& ex, Attempts& first, Attempts& second,
                  uint16_t port) {
    // Shared with the delay's timer, whose callback may come after a cancel.
    struct State {
      explicit State(const asio::any_io_executor& ex) : wake(adapter::wakeTimer(ex)) {}
      asio::steady_timer wake;
      bool due = false;
    };
    auto state = std::make_shared<State>(ex);
    auto timer = clock_.startTimer(ex, s_.fallbackDelay, [weak = std::weak_ptr<State>(state)] {
      if (auto s = weak.lock()) {
        s->due = true;
        s->wake.cancel();
      }
    });
    const auto runOn = [&](Attempts& run) {
      asio::co_spawn(ex, connectInOrder(run, port, &state->wake), asio::detached);
    };
    const auto stop = [](Attempts& run) {
      run.stopped = true;
      if (run.current) {
        boost::system::error_code ignored;
        run.current->cancel(ignored);
      }
    };
    runOn(first);
    bool started = false;
    for (;;) {
      if (first.won || second.won) {
        stop(first), stop(second);
      } else if (!started && (state->due || first.done)) {
        started = true;
        runOn(second);
        continue;
      }
      if (first.done && (!started || second.done)) break;
      co_await adapter::waitWoken(state->wake);
    }
    timer->cancel();
    if (first.won && second.won) second.won.reset();  // both at once: the preferred one
  }

  DialerSettings s_;
  adapter::DnsResolver* resolver_;
  std::chrono::milliseconds defaultTimeout_;
  const adapter::Clock& clock_;
  const route::OwnListeners* own_;
};

// Dials through another outbound, looked up when first used.
class DetourDialer final : public adapter::Dialer {
 public:
  DetourDialer(std::string tag, BuildContext& ctx)
      : tag_(std::move(tag)), find_(ctx.findOutbound) {}
  Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& dest,
                                   const adapter::Metadata& m) override {
    co_return co_await outbound()->dialTcp(dest, m);
  }
  Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr& dest,
                                            const adapter::Metadata& m) override {
    co_return co_await outbound()->listenPacket(dest, m);
  }

 private:
  std::shared_ptr<adapter::Outbound> outbound() {
    auto ob = find_ ? find_(tag_) : nullptr;
    if (!ob) throw std::runtime_error("detour outbound not found: " + tag_);
    return ob;
  }
  std::string tag_;
  std::function<std::shared_ptr<adapter::Outbound>(const std::string&)> find_;
};

// Resolves a destination named by a domain before handing it to the dialer under it (a detour,
// which would otherwise resolve it its own way).
class ResolvingDialer final : public adapter::Dialer {
 public:
  ResolvingDialer(adapter::DialerPtr inner, adapter::DnsResolver* resolver,
                  adapter::DomainStrategy strategy)
      : inner_(std::move(inner)), resolver_(resolver), strategy_(strategy) {}
  Task<adapter::StreamPtr> dialTcp(const adapter::Socksaddr& dest,
                                   const adapter::Metadata& m) override {
    // Named: g++ 12 mishandles temporaries passed to a coroutine inside co_await.
    const adapter::Socksaddr to = co_await resolved(dest);
    co_return co_await inner_->dialTcp(to, m);
  }
  Task<adapter::PacketConnPtr> listenPacket(const adapter::Socksaddr& dest,
                                            const adapter::Metadata& m) override {
    const adapter::Socksaddr to = co_await resolved(dest);
    co_return co_await inner_->listenPacket(to, m);
  }

 private:
  Task<adapter::Socksaddr> resolved(adapter::Socksaddr dest) {
    if (!dest.isDomain()) co_return dest;
    auto addrs = co_await resolver_->lookup(dest.domain, strategy_);
    dest.addr = addrs.front();
    dest.domain.clear();
    co_return dest;
  }
  adapter::DialerPtr inner_;
  adapter::DnsResolver* resolver_;
  adapter::DomainStrategy strategy_;
};

// Everything a SystemDialer is made of, as one text: texts with their lengths, so no two
// settings read alike.
std::string sharedDialerKey(const DialerSettings& s, const adapter::DnsResolver* resolver,
                            const BuildContext& ctx) {
  std::string key;
  auto text = [&key](const std::string& t) { key += std::to_string(t.size()) + ':' + t + ';'; };
  auto number = [&key](auto n) { key += std::to_string(n) + ';'; };
  text(s.bindInterface), text(s.bindAddress4), text(s.bindAddress6), text(s.resolverServer);
  number(s.routingMark), number(s.connectTimeout.count()), number(static_cast<int>(s.strategy));
  number(s.tcpFastOpen), number(s.bindAddressNoPort), number(s.disableKeepAlive);
  number(s.keepAliveIdle.count()), number(s.keepAliveInterval.count()), number(s.udpFragment);
  number(s.fallbackDelay.count());
  number(reinterpret_cast<std::uintptr_t>(resolver));
  number(ctx.limits.connectTimeout.count());
  number(reinterpret_cast<std::uintptr_t>(ctx.clock));
  return key;
}

}  // namespace

adapter::DialerPtr SharedDialers::get(const DialerSettings& settings,
                                      adapter::DnsResolver* resolver, BuildContext& ctx) {
  std::string key = sharedDialerKey(settings, resolver, ctx);
  std::lock_guard lock(mu_);
  auto [at, added] = made_.try_emplace(std::move(key));
  if (added) at->second = std::make_shared<SystemDialer>(settings, resolver, ctx);
  return at->second;
}

adapter::DialerPtr makeDialer(const option::DialerOptions& options, BuildContext& ctx) {
  DialerSettings s = DialerSettings::fromOptions(options);
  adapter::DnsResolver* resolver = resolverFor(options, ctx);
  if (!s.routingMark) s.routingMark = ctx.routingMark;
  if (s.bindInterface.empty()) s.bindInterface = ctx.defaultInterface;
  if (s.detour.empty()) {
    if (!ctx.dialers) ctx.dialers = std::make_shared<SharedDialers>();
    return ctx.dialers->get(s, resolver, ctx);
  }
  auto detour = std::make_shared<DetourDialer>(s.detour, ctx);
  // Only an entry's own resolver comes before its detour: without one the outbound it dials
  // through resolves the name, as it would for any client.
  if (s.resolverServer.empty() || resolver == nullptr) return detour;
  return std::make_shared<ResolvingDialer>(std::move(detour), resolver, s.strategy);
}

void installDialers(BuildContext& ctx) {
  // Made here, before any thread dials: resolverFor() only reads the pointer then.
  if (!ctx.domainResolvers) ctx.domainResolvers = std::make_shared<DomainResolvers>();
  if (!ctx.dialers) ctx.dialers = std::make_shared<SharedDialers>();
  ctx.makeDialer = [c = &ctx](const option::DialerOptions& d) { return makeDialer(d, *c); };
}

}  // namespace engine::protocol
