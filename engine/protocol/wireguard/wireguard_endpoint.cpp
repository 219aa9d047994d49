/*
 * Turns parsed options into an outbound that carries TCP and UDP through WireGuard tunnels ending
 * in a user-space network stack. A dial resolves the destination, picks a peer that allows it,
 * waits for that peer's session and then opens the connection on the stack. Packets the stack
 * emits are encrypted by the peer's state machine, queued and written to its UDP socket; datagrams
 * read back are decrypted, checked by source address and fed to the stack. A repeating timer
 * drives retries and keep-alives. One mutex covers the machines, queues and flags, and start()
 * must run before a dial can succeed.
 */
#include "engine/protocol/wireguard/wireguard_endpoint.h"

#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>

#include "engine/crypto/hash.h"
#include "engine/netstack/packet_io.h"
#include "engine/netstack/stack.h"
#include "engine/netstack/waiter.h"
#include "engine/option/endpoint.h"
#include "engine/option/outbound.h"
#include "engine/protocol/wireguard/peer.h"

namespace engine::protocol::wireguard {

namespace asio = boost::asio;
using adapter::Socksaddr;
using adapter::Task;
using namespace std::chrono_literals;

namespace {

constexpr auto kTimerInterval = 250ms;
constexpr uint32_t kDefaultMtu = 1408;
// The peer sends a TCP window's worth of datagrams in one burst, far more than a default UDP
// socket buffer holds; every datagram dropped there costs the TCP inside a retransmission.
constexpr std::size_t kSocketReceiveBuffer = 4 << 20;

// Puts the option's name in front of a parse error, so a bad entry in the second peer is reported
// under peers[1].allowed_ips.
std::vector<netstack::IpPrefix> prefixes(const std::vector<std::string>& texts,
                                         const std::string& field, bool allowBare) {
  std::vector<netstack::IpPrefix> out;
  for (const auto& t : texts) {
    try {
      out.push_back(netstack::IpPrefix::parse(t, allowBare));
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(field + ": " + e.what());
    }
  }
  return out;
}

PeerSettings peerFrom(const option::WireGuardPeerOptions& p, std::size_t i) {
  std::string at = "peers[" + std::to_string(i) + "]";
  PeerSettings s;
  // Two spellings of the server are accepted; address and port win over server and serverPort when
  // set.
  s.host = p.address.empty() ? p.server : p.address;
  s.port = p.port ? p.port : p.serverPort;
  if (s.host.empty()) throw std::invalid_argument(at + ": missing address");
  if (s.port == 0) throw std::invalid_argument(at + ": missing port");
  s.publicKey = parseKey(p.publicKey, at + ".public_key");
  if (!p.preSharedKey.empty()) s.presharedKey = parseKey(p.preSharedKey, at + ".pre_shared_key");
  s.allowedIps = prefixes(p.allowedIps, at + ".allowed_ips", true);
  s.persistentKeepalive = std::chrono::seconds(p.persistentKeepaliveInterval);
  if (!p.reserved.empty()) {
    // Must come before the copy, which writes as many bytes as the option holds.
    if (p.reserved.size() != 3) throw std::invalid_argument(at + ".reserved: must be three bytes");
    std::copy(p.reserved.begin(), p.reserved.end(), s.reserved.begin());
  }
  return s;
}

// The IP version and destination of a packet the stack sends.
std::optional<asio::ip::address> destinationOf(const crypto::Bytes& p) {
  // Testing the size first keeps p[0] and the address bytes in range for empty or truncated
  // packets. The IPv4 destination is at bytes 16 to 19; a first byte of 0x45 shifts to version 4.
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(p.begin() + 16, 4, b.begin());
    return asio::ip::address_v4(b);
  }
  if (p.size() >= 40 && (p[0] >> 4) == 6) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(p.begin() + 24, 16, b.begin());
    return asio::ip::address_v6(b);
  }
  return std::nullopt;
}
// Like destinationOf but with the source offsets, 12 and 8. On nullopt, readLoop drops the packet.
std::optional<asio::ip::address> sourceOf(const crypto::Bytes& p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(p.begin() + 12, 4, b.begin());
    return asio::ip::address_v4(b);
  }
  if (p.size() >= 40 && (p[0] >> 4) == 6) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(p.begin() + 8, 16, b.begin());
    return asio::ip::address_v6(b);
  }
  return std::nullopt;
}

// An empty list means no restriction. The same test serves routing on the way out and source
// checking on the way in.
bool allows(const PeerSettings& p, const asio::ip::address& a) {
  if (p.allowedIps.empty()) return true;
  for (const auto& pre : p.allowedIps)
    if (pre.contains(a)) return true;
  return false;
}

}  // namespace

EndpointSettings settingsFrom(const std::string& tag, const option::WireGuardEndpointOptions& o) {
  if (o.system) throw std::invalid_argument("system: a kernel interface is not supported");
  EndpointSettings s;
  s.tag = tag;
  s.addresses = prefixes(o.address, "address", false);
  s.privateKey = parseKey(o.privateKey, "private_key");
  for (std::size_t i = 0; i < o.peers.size(); ++i) s.peers.push_back(peerFrom(o.peers[i], i));
  if (s.peers.empty()) throw std::invalid_argument("peers: at least one peer is needed");
  s.mtu = o.mtu ? o.mtu : kDefaultMtu;
  return s;
}

EndpointSettings settingsFrom(const std::string& tag, const option::WireGuardOutboundOptions& o) {
  if (o.systemInterface)
    throw std::invalid_argument("system_interface: a kernel interface is not supported");
  EndpointSettings s;
  s.tag = tag;
  s.addresses = prefixes(o.localAddress.empty() ? o.address : o.localAddress,
                         o.localAddress.empty() ? "address" : "local_address", true);
  s.privateKey = parseKey(o.privateKey, "private_key");
  if (!o.peers.empty()) {
    for (std::size_t i = 0; i < o.peers.size(); ++i) s.peers.push_back(peerFrom(o.peers[i], i));
  } else {
    // The single-peer form: the peer's fields sit on the outbound itself.
    option::WireGuardPeerOptions p;
    // Building a one-entry peer lets peerFrom apply its usual checks, so errors here mention
    // peers[0] though no list was given. allowedIps stays empty, which allows() takes as every
    // address, so this peer gets all traffic.
    p.server = o.server.server;
    p.serverPort = o.server.serverPort;
    p.publicKey = o.peerPublicKey;
    p.preSharedKey = o.preSharedKey;
    p.reserved = o.reserved;
    s.peers.push_back(peerFrom(p, 0));
  }
  s.mtu = o.mtu ? o.mtu : kDefaultMtu;
  if (s.addresses.empty()) throw std::invalid_argument("local_address: missing address");
  return s;
}

// Has to be owned by a shared_ptr: the stack and timer callbacks hold weak references to it, and
// the socket coroutines hold strong ones. A running readLoop therefore keeps the endpoint alive
// after its outside owners let go, until close() makes it stop.
class WireGuardEndpoint final : public adapter::Outbound,
                                public std::enable_shared_from_this<WireGuardEndpoint> {
 public:
  WireGuardEndpoint(EndpointSettings s, adapter::DialerPtr dialer, BuildContext& ctx)
      : s_(std::move(s)), dialer_(std::move(dialer)), ctx_(ctx) {
    name_ = s_.type + "[" + s_.tag + "]";
    for (const auto& p : s_.peers) {
      auto st = std::make_unique<PeerState>();
      st->settings = p;
      st->server = Socksaddr::fromHostPort(p.host, p.port);
      st->machine = std::make_unique<Peer>(PeerConfig{s_.privateKey, p.publicKey, p.presharedKey,
                                                      p.reserved, p.persistentKeepalive});
      peers_.push_back(std::move(st));
    }
  }
  ~WireGuardEndpoint() override { close(); }

  const std::string& tag() const override { return s_.tag; }
  const std::string& type() const override { return s_.type; }

  void start() override {
    // Weak because the endpoint owns stack_, and a strong handler would form a cycle that is never
    // freed. This cannot move into the constructor, where weak_from_this() is still empty.
    std::weak_ptr<WireGuardEndpoint> weak = weak_from_this();
    netstack::StackConfig cfg;
    cfg.mtu = s_.mtu;
    for (const auto& a : s_.addresses) cfg.localAddresses.push_back(a.address);
    netstack::StackHandlers h;
    h.outputBatch = [weak](std::span<netstack::OutputPacket> packets) {
      if (auto self = weak.lock()) self->fromStack(packets);
    };
    stack_ = netstack::Stack::create(ctx_.executor, *ctx_.clock, cfg, h);
    std::lock_guard lock(mu_);
    armTimer();
  }

  // Repeated calls return at closed_, as the destructor calls this again. The flag is set before
  // notifying so that waiters in ready() wake and see it.
  void close() noexcept override {
    std::shared_ptr<netstack::Stack> stack;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      if (timer_) timer_->cancel();
      for (auto& p : peers_) {
        if (p->udp) p->udp->close();
        p->waiter.notify();
      }
      // Moved out so that the stack is closed after mu_ is released: its output handler,
      // fromStack, locks mu_, and a packet emitted from within stack->close() on this thread would
      // otherwise deadlock.
      stack = std::move(stack_);
    }
    if (stack) stack->close();
  }

  Task<adapter::StreamPtr> dialTcp(const Socksaddr& destination,
                                   const adapter::Metadata&) override {
    // The session comes up before the TCP connect, so a silent peer is reported as a handshake
    // failure. Each stage has its own connectTimeout, so together they may take twice that.
    auto addr = co_await resolve(destination);
    auto& peer = peerFor(addr, destination);
    co_await ready(peer);
    auto stack = currentStack();
    try {
      co_return co_await stack->dialTcp({addr, destination.port}, ctx_.limits.connectTimeout);
    } catch (const boost::system::system_error& e) {
      throw std::runtime_error(name_ + ": dial " + destination.toString() + ": " +
                               e.code().message());
    }
  }

  Task<adapter::PacketConnPtr> listenPacket(const Socksaddr& destination,
                                            const adapter::Metadata&) override {
    // The destination decides only which peer to wait for and the socket's address family. Later
    // datagrams may go elsewhere; fromStack routes each by its own destination.
    auto addr = co_await resolve(destination);
    auto& peer = peerFor(addr, destination);
    co_await ready(peer);
    co_return std::make_unique<ResolvingPacketConn>(currentStack()->openUdp(addr.is_v6()), this);
  }

 private:
  // settings and server stay as the constructor set them and are read without a lock; machine, the
  // flags, openError and sendQueue belong to mu_. opening covers the time between asking the
  // dialer and having a socket, while udp is still null.
  struct PeerState {
    PeerSettings settings;
    Socksaddr server;
    std::unique_ptr<Peer> machine;
    adapter::PacketConnPtr udp;
    bool opening = false, writing = false;
    std::string openError;
    std::deque<crypto::Bytes> sendQueue;
    netstack::Waiter waiter;
  };

  // UDP sockets of the stack take addresses: names are looked up first.
  class ResolvingPacketConn final : public adapter::PacketConn {
   public:
    ResolvingPacketConn(adapter::PacketConnPtr inner, WireGuardEndpoint* owner)
        : inner_(std::move(inner)), owner_(owner->shared_from_this()) {}
    asio::any_io_executor executor() override { return inner_->executor(); }
    Task<std::size_t> readFrom(asio::mutable_buffer b, Socksaddr& from) override {
      co_return co_await inner_->readFrom(b, from);
    }
    Task<void> writeTo(asio::const_buffer b, const Socksaddr& to) override {
      if (!to.isDomain()) {
        co_await inner_->writeTo(b, to);
        co_return;
      }
      auto addr = co_await owner_->resolve(to);
      Socksaddr resolved = to;
      resolved.addr = addr;
      resolved.domain.clear();
      co_await inner_->writeTo(b, resolved);
    }
    void close() noexcept override { inner_->close(); }

   private:
    adapter::PacketConnPtr inner_;
    std::shared_ptr<WireGuardEndpoint> owner_;
  };

  // Throws before start() as well as after close(), since stack_ is null in both cases.
  std::shared_ptr<netstack::Stack> currentStack() {
    std::lock_guard lock(mu_);
    if (closed_ || !stack_) throw std::runtime_error(name_ + ": closed");
    return stack_;
  }

  Task<asio::ip::address> resolve(const Socksaddr& d) {
    bool v4 = false, v6 = false;
    for (const auto& a : s_.addresses) (a.address.is_v4() ? v4 : v6) = true;
    if (!d.isDomain()) {
      auto a = d.addr;
      if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      if ((a.is_v4() && !v4) || (a.is_v6() && !v6))
        throw std::runtime_error(name_ + ": no " + std::string(a.is_v4() ? "IPv4" : "IPv6") +
                                 " address on the interface for " + d.toString());
      co_return a;
    }
    auto strategy = v4 && v6 ? adapter::DomainStrategy::kPreferIpv4
                    : v4     ? adapter::DomainStrategy::kIpv4Only
                             : adapter::DomainStrategy::kIpv6Only;
    auto addrs = co_await ctx_.resolver->lookup(d.domain, strategy);
    if (addrs.empty()) throw std::runtime_error(name_ + ": no address for " + d.domain);
    co_return addrs.front();
  }

  PeerState& peerFor(const asio::ip::address& a, const Socksaddr& d) {
    for (auto& p : peers_)
      if (allows(p->settings, a)) return *p;
    throw std::runtime_error(name_ + ": no peer allows " + d.toString());
  }

  std::string peerName(const PeerState& p) const {
    return name_ + ": handshake with peer " + p.server.toString();
  }

  // Waits until the peer has a session, starting the UDP socket and a handshake as needed.
  Task<void> ready(PeerState& peer) {
    const auto deadline = ctx_.clock->now() + ctx_.limits.connectTimeout;
    {
      std::lock_guard lock(mu_);
      if (closed_) throw std::runtime_error(name_ + ": closed");
      if (peer.machine->established(ctx_.clock->now())) co_return;
      peer.openError.clear();
      openSocket(peer);
      Peer::Output out;
      // An empty packet asks for a session without queueing data. The initiation waits in
      // sendQueue until the socket is open.
      peer.machine->send({}, ctx_.clock->now(), ctx_.clock->wallNow(), out);
      queue(peer, out);
    }
    // A completed session, a socket error, close() or the machine giving up ends this wait. The
    // timer also notifies every 250 ms, so the deadline, which depends only on the clock, is
    // looked at even without traffic.
    co_await peer.waiter.waitUntil(mu_, [&] {
      auto now = ctx_.clock->now();
      return closed_ || peer.machine->established(now) || peer.machine->handshakeGaveUp() ||
             !peer.openError.empty() || now >= deadline;
    });
    // State is read again under mu_ as it may have changed since the wake-up. A session counts
    // even past the deadline, and a socket error is preferred to the general message.
    std::lock_guard lock(mu_);
    if (closed_) throw std::runtime_error(name_ + ": closed");
    if (peer.machine->established(ctx_.clock->now())) co_return;
    if (!peer.openError.empty()) throw std::runtime_error(peerName(peer) + ": " + peer.openError);
    throw std::runtime_error(peerName(peer) + " did not complete (no valid answer)");
  }

  // Opens the peer's UDP socket through the endpoint's dialer, once. Called with mu_ held.
  void openSocket(PeerState& peer) {
    if (peer.udp || peer.opening) return;
    peer.opening = true;
    auto self = shared_from_this();
    asio::co_spawn(
        ctx_.executor,
        [self, &peer]() -> Task<void> {
          adapter::Metadata m;
          m.network = adapter::Network::kUdp;
          m.destination = peer.server;
          m.outbound = self->s_.tag;
          adapter::PacketConnPtr conn;
          std::string error;
          // The coroutine is detached, which discards exceptions, so the failure is kept as text
          // for ready() to throw.
          try {
            conn = co_await self->dialer_->listenPacket(peer.server, m);
          } catch (const std::exception& e) {
            error = e.what();
          }
          std::lock_guard lock(self->mu_);
          peer.opening = false;
          // A socket that arrives after close() has to be closed here, since close() found udp
          // still null. On failure the queued datagrams are dropped; the machine's next retry
          // passes through queue(), which opens again.
          if (!conn || self->closed_) {
            peer.openError = error.empty() ? "closed" : error;
            peer.sendQueue.clear();
            peer.waiter.notify();
            if (conn) conn->close();
            co_return;
          }
          conn->setReceiveBuffer(kSocketReceiveBuffer);
          peer.udp = std::move(conn);
          asio::co_spawn(self->ctx_.executor, self->readLoop(peer), asio::detached);
          self->kickWriter(peer);
        },
        asio::detached);
  }

  // Queues the machine's datagrams for sending. Called with mu_ held.
  void queue(PeerState& peer, Peer::Output& out) {
    for (auto& d : out.datagrams) peer.sendQueue.push_back(std::move(d));
    out.datagrams.clear();
    // Tests sendQueue and not out, so a call that adds nothing still reopens the socket for
    // datagrams left waiting.
    if (!peer.sendQueue.empty()) {
      openSocket(peer);
      kickWriter(peer);
    }
  }

  // Does nothing while a writer is marked as running: that loop looks at the queue again under mu_
  // before it ends, and so picks up datagrams added meanwhile. Needs mu_ held.
  void kickWriter(PeerState& peer) {
    if (peer.writing || !peer.udp || peer.sendQueue.empty()) return;
    peer.writing = true;
    asio::co_spawn(ctx_.executor, writeLoop(peer), asio::detached);
  }

  // Sends what is queued, a batch per system call.
  Task<void> writeLoop(PeerState& peer) {
    auto self = shared_from_this();
    std::vector<crypto::Bytes> batch;
    std::vector<asio::const_buffer> bufs;
    for (;;) {
      adapter::PacketConn* udp = nullptr;
      batch.clear();
      bufs.clear();
      {
        std::lock_guard lock(mu_);
        if (closed_ || peer.sendQueue.empty() || !peer.udp) {
          peer.writing = false;
          co_return;
        }
        // Moving the datagrams out lets the lock go before the send suspends. batch owns the bytes
        // bufs points to, so it must stay untouched until the write finishes.
        while (!peer.sendQueue.empty() && batch.size() < netstack::kDatagramBatch) {
          batch.push_back(std::move(peer.sendQueue.front()));
          peer.sendQueue.pop_front();
        }
        udp = peer.udp.get();
      }
      for (const auto& d : batch) bufs.push_back(asio::buffer(d));
      try {
        co_await udp->writeBatchTo(bufs, peer.server);
      } catch (const std::exception& e) {
        // A failed batch is dropped, not queued again, and the loop goes on.
        if (ctx_.logger)
          ctx_.logger->debug(name_ + ": send to " + peer.server.toString() + ": " + e.what());
      }
    }
  }

  // Reads what the socket has waiting (a batch per system call), decrypts it all and hands the
  // packets to the stack as one burst.
  Task<void> readLoop(PeerState& peer) {
    auto self = shared_from_this();
    // Room for a datagram carrying a packet of the tunnel's MTU, and at least a jumbo frame's
    // worth for a peer whose MTU is larger; a datagram beyond that is cut short and fails
    // authentication like any damaged one.
    const std::size_t size = std::max<std::size_t>(s_.mtu, 9000) + 64;
    // One block cut into equal slots, one per datagram; an MTU of 1408 gives slots of 9000 + 64 =
    // 9064 bytes. bufs points into it, so it must not be resized.
    std::vector<uint8_t> storage(netstack::kDatagramBatch * size);
    std::vector<asio::mutable_buffer> bufs;
    for (std::size_t i = 0; i < netstack::kDatagramBatch; ++i)
      bufs.push_back(asio::buffer(storage.data() + i * size, size));
    std::array<std::size_t, netstack::kDatagramBatch> sizes{};
    std::array<Socksaddr, netstack::kDatagramBatch> from;
    std::vector<std::span<const uint8_t>> packets;
    adapter::PacketConn* udp = nullptr;
    {
      std::lock_guard lock(mu_);
      udp = peer.udp.get();
    }
    for (;;) {
      std::size_t n = 0;
      try {
        n = co_await udp->readBatchFrom(bufs, sizes, from);
      } catch (const std::exception&) {
        std::lock_guard lock(mu_);
        if (closed_) co_return;
        // The socket failed: the next dial opens a new one.
        peer.udp.reset();
        peer.writing = false;
        co_return;
      }
      Peer::Output out;
      std::shared_ptr<netstack::Stack> stack;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return;
        const auto now = ctx_.clock->now();
        const auto wall = ctx_.clock->wallNow();
        for (std::size_t i = 0; i < n; ++i)
          peer.machine->receive({static_cast<const uint8_t*>(bufs[i].data()), sizes[i]}, now, wall,
                                out);
        queue(peer, out);
        peer.waiter.notify();
        stack = stack_;
      }
      packets.clear();
      for (auto& p : out.packets) {
        // Cryptokey routing: a peer may only send from the addresses it is allowed.
        auto src = sourceOf(p);
        if (src && allows(peer.settings, *src)) packets.emplace_back(p);
      }
      // Runs without mu_, because the stack's output handler locks it. packets only views
      // out.packets, so out must live until this returns.
      if (stack && !packets.empty()) stack->input(packets);
    }
  }

  // Encrypts a burst of the stack's packets for the peers their destinations belong to.
  void fromStack(std::span<netstack::OutputPacket> packets) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const auto now = ctx_.clock->now();
    const auto wall = ctx_.clock->wallNow();
    // One output per peer gathers its share of the burst, so its datagrams are queued together and
    // in order. Packets that match no peer are dropped.
    std::vector<Peer::Output> outs(peers_.size());
    for (const auto& packet : packets) {
      auto dst = destinationOf(packet.data);
      if (!dst) continue;
      for (std::size_t i = 0; i < peers_.size(); ++i) {
        if (!allows(peers_[i]->settings, *dst)) continue;
        peers_[i]->machine->send(packet.data, now, wall, outs[i]);
        break;
      }
    }
    for (std::size_t i = 0; i < peers_.size(); ++i) queue(*peers_[i], outs[i]);
  }

  // Called with mu_ held.
  void armTimer() {
    // Each firing arms the next, so the chain ends once the endpoint is closed or gone. The lock
    // is needed because close() cancels the timer_ replaced here.
    std::weak_ptr<WireGuardEndpoint> weak = weak_from_this();
    timer_ = ctx_.clock->startTimer(ctx_.executor, kTimerInterval, [weak] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mu_);
      if (self->closed_) return;
      for (auto& p : self->peers_) {
        Peer::Output out;
        p->machine->tick(self->ctx_.clock->now(), self->ctx_.clock->wallNow(), out);
        self->queue(*p, out);
        p->waiter.notify();
      }
      self->armTimer();
    });
  }

  EndpointSettings s_;
  std::string name_;
  adapter::DialerPtr dialer_;
  // Held by reference, so the context must outlive the endpoint and its coroutines.
  BuildContext& ctx_;
  // Released before a coroutine suspends on network I/O. It is not recursive, so helpers called
  // with it held must not lock it.
  std::mutex mu_;
  bool closed_ = false;
  // Filled in the constructor and not resized afterwards. Coroutines keep PeerState references
  // across suspensions, and unique_ptr gives each a fixed address.
  std::vector<std::unique_ptr<PeerState>> peers_;
  std::shared_ptr<netstack::Stack> stack_;
  std::unique_ptr<adapter::Clock::Timer> timer_;
};

// Both configuration forms meet here. The result stays idle until start() creates its stack and
// timer.
std::shared_ptr<adapter::Outbound> makeEndpoint(EndpointSettings settings,
                                                adapter::DialerPtr dialer, BuildContext& ctx) {
  return std::make_shared<WireGuardEndpoint>(std::move(settings), std::move(dialer), ctx);
}

std::shared_ptr<adapter::Outbound> makeOutbound(const option::Outbound& entry, BuildContext& ctx) {
  const auto* o = entry.as<option::WireGuardOutboundOptions>();
  if (!o) throw std::invalid_argument("unexpected options record");
  return makeEndpoint(settingsFrom(entry.tag, *o), ctx.makeDialer(o->dialer), ctx);
}

std::shared_ptr<adapter::Outbound> makeEndpointEntry(const option::Endpoint& entry,
                                                     BuildContext& ctx) {
  const auto* o = entry.as<option::WireGuardEndpointOptions>();
  if (!o) throw std::invalid_argument("unexpected options record");
  return makeEndpoint(settingsFrom(entry.tag, *o), ctx.makeDialer(o->dialer), ctx);
}

}  // namespace engine::protocol::wireguard
