#include "engine/exec/coro_warnings.h"
#include "engine/protocol/direct/direct_inbound.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <deque>
#include <shared_mutex>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "engine/exec/async.h"
#include "engine/adapter/clock.h"
#include "engine/adapter/dns.h"
#include "engine/exec/send_burst.h"
#include "engine/netstack/packet_io.h"
#include "engine/protocol/listener.h"
#include "engine/route/own_listeners.h"
#include "engine/transport/tcp/tcp_stream.h"

namespace engine::protocol::direct {

namespace asio = boost::asio;
using adapter::Task;
using asio::ip::udp;

namespace {

struct UdpShared;

// One client's datagrams, fed by the inbound's receive loop.
class UdpFlow final : public adapter::PacketConn {
 public:
  UdpFlow(std::shared_ptr<UdpShared> shared, udp::endpoint peer, adapter::Socksaddr dest);
  ~UdpFlow() override { close(); }
  asio::any_io_executor executor() override;
  Task<std::size_t> readFrom(asio::mutable_buffer buf, adapter::Socksaddr& from) override;
  Task<void> writeTo(asio::const_buffer buf, const adapter::Socksaddr& to) override;
  void close() noexcept override;
  bool handOverToDns(adapter::DnsHandler& dns, std::string_view first,
                     const std::optional<adapter::ProcessInfo>& owner) override;
  void push(std::string datagram);

 private:
  std::shared_ptr<UdpShared> shared_;
  udp::endpoint peer_;
  adapter::Socksaddr dest_;
  std::deque<std::string> queue_;
  asio::steady_timer wake_;
  bool closed_ = false;
};

// The inbound's UDP socket and its clients. Everything but sendTo runs on the socket's strand.
struct UdpShared final : adapter::DatagramSink,
                         adapter::BurstSocket,
                         std::enable_shared_from_this<UdpShared> {
  UdpShared(asio::any_io_executor strand, std::chrono::milliseconds idle,
            const adapter::Clock& clock)
      : socket(strand), idle(idle), clock(clock) {}

  // A client: either a flow the router is deciding or relaying (`flow`), or one the router
  // handed to the DNS side (`dns`), whose datagrams go there straight from the receive loop
  // until it has been idle for the UDP idle time-out.
  struct Peer {
    UdpFlow* flow = nullptr;
    adapter::DnsHandler* dns = nullptr;
    std::optional<adapter::ProcessInfo> owner;  // of a client handed to the DNS side
    std::chrono::steady_clock::time_point lastActive;
  };

  // Answers leave from the thread that has them, without a hop to the strand (together at the
  // end of that thread's receive burst when one is open); only a full socket buffer defers one
  // to the strand.
  void sendTo(std::string_view d, const udp::endpoint& to) noexcept override {
    try {
      if (adapter::SendBurst::queue(*this, shared_from_this(), d, to)) return;
    } catch (const std::exception&) {
    }
    {
      std::shared_lock lock(closeMu);
      if (closed) return;
      if (::sendto(socket.native_handle(), d.data(), d.size(), MSG_DONTWAIT, to.data(),
                   static_cast<socklen_t>(to.size())) >= 0 ||
          (errno != EAGAIN && errno != EWOULDBLOCK))
        return;
    }
    sendLater(d, to);
  }

  void sendQueued(std::span<const adapter::QueuedDatagram> datagrams) noexcept override {
    std::shared_lock lock(closeMu);
    while (!closed && !datagrams.empty()) {
      int error = 0;
      datagrams = datagrams.subspan(netstack::sendEach(socket.native_handle(), datagrams, error));
      if (datagrams.empty()) break;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        lock.unlock();
        for (const auto& d : datagrams) sendLater(d.data, d.to);
        return;
      }
      datagrams = datagrams.subspan(1);  // refused (as a single send would be): the rest go on
    }
  }

  void sendLater(std::string_view d, const udp::endpoint& to) noexcept {
    try {
      auto copy = std::make_shared<std::string>(d);
      asio::post(socket.get_executor(), [self = shared_from_this(), copy, to] {
        self->socket.async_send_to(asio::buffer(*copy), to,
                                   [self, copy](boost::system::error_code, std::size_t) {});
      });
    } catch (...) {
      // Out of memory: the answer is lost, as a datagram may be.
    }
  }

  bool isClosed() {
    std::shared_lock lock(closeMu);
    return closed;
  }

  void closeSocket() noexcept {
    std::unique_lock lock(closeMu);
    closed = true;
    boost::system::error_code ec;
    socket.close(ec);
    if (sweep) sweep->cancel();
  }

  // Forgets DNS clients idle for the time-out, looking again while any are left.
  void startSweep() {
    if (sweeping || closed) return;
    sweeping = true;
    sweep = clock.startTimer(socket.get_executor(), idle, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->sweepNow();
    });
  }
  void sweepNow() {
    sweeping = false;
    if (closed) return;
    auto now = clock.now();
    bool left = false;
    for (auto it = flows.begin(); it != flows.end();) {
      if (it->second.dns && now - it->second.lastActive >= idle) {
        it = flows.erase(it);
        continue;
      }
      left = left || it->second.dns;
      ++it;
    }
    if (left) startSweep();
  }

  udp::socket socket;
  std::chrono::milliseconds idle;
  const adapter::Clock& clock;
  std::unique_ptr<adapter::Clock::Timer> sweep;
  bool sweeping = false;
  std::shared_mutex closeMu;  // sendTo from other threads against closeSocket
  bool closed = false;
  std::map<udp::endpoint, Peer> flows;
};

UdpFlow::UdpFlow(std::shared_ptr<UdpShared> shared, udp::endpoint peer, adapter::Socksaddr dest)
    : shared_(std::move(shared)),
      peer_(peer),
      dest_(std::move(dest)),
      wake_(shared_->socket.get_executor(), asio::steady_timer::time_point::max()) {}

asio::any_io_executor UdpFlow::executor() { return shared_->socket.get_executor(); }

void UdpFlow::push(std::string d) {
  if (queue_.size() >= 128) return;  // the reader is behind: drop, as UDP may
  queue_.push_back(std::move(d));
  wake_.cancel();
}

Task<std::size_t> UdpFlow::readFrom(asio::mutable_buffer buf, adapter::Socksaddr& from) {
  while (queue_.empty()) {
    if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
    boost::system::error_code ec;
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::string d = std::move(queue_.front());
  queue_.pop_front();
  std::size_t n = std::min(buf.size(), d.size());
  std::memcpy(buf.data(), d.data(), n);
  from = dest_;
  co_return n;
}

Task<void> UdpFlow::writeTo(asio::const_buffer buf, const adapter::Socksaddr&) {
  if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
  co_await shared_->socket.async_send_to(buf, peer_, asio::use_awaitable);
}

void UdpFlow::close() noexcept {
  if (closed_) return;
  closed_ = true;
  wake_.cancel();
  auto it = shared_->flows.find(peer_);
  if (it != shared_->flows.end() && it->second.flow == this) shared_->flows.erase(it);
}

bool UdpFlow::handOverToDns(adapter::DnsHandler& dns, std::string_view first,
                            const std::optional<adapter::ProcessInfo>& owner) {
  auto it = shared_->flows.find(peer_);
  if (closed_ || it == shared_->flows.end() || it->second.flow != this) return false;
  it->second = {nullptr, &dns, owner, shared_->clock.now()};
  closed_ = true;
  wake_.cancel();
  adapter::DatagramPeer to{shared_, peer_};
  const auto ex = shared_->socket.get_executor();
  dns.answerDatagram(first, to, owner, ex);
  for (const auto& d : queue_) dns.answerDatagram(d, to, owner, ex);
  queue_.clear();
  shared_->startSweep();
  return true;
}

class DirectInbound final : public adapter::Inbound,
                            public std::enable_shared_from_this<DirectInbound> {
 public:
  DirectInbound(const std::string& tag, const option::DirectInboundOptions& o, BuildContext& ctx)
      : tag_(tag), ctx_(ctx), listen_(ListenSettings::fromOptions(o.listen)) {
    if (!o.network.empty() && o.network != "tcp" && o.network != "udp")
      throw std::invalid_argument("network: unknown network " + o.network);
    tcp_ = o.network.empty() || o.network == "tcp";
    udp_ = o.network.empty() || o.network == "udp";
    overrideAddress_ = o.overrideAddress;
    overridePort_ = o.overridePort;
    logger_ = std::shared_ptr<log::Logger>(ctx.logger, [](log::Logger*) {});
  }
  ~DirectInbound() override { close(); }
  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }

  void start() override {
    std::string name = "inbound/direct[" + tag_ + "]";
    auto self = shared_from_this();
    uint16_t port = listen_.port;
    if (tcp_) {
      listener_ = std::make_shared<TcpListener>(
          ctx_.executor, name, logger_, ctx_.limits.connectionBudget, ctx_.connectionExecutor);
      listener_->open(listen_);
      port = listener_->localEndpoint().port();
      if (ctx_.ownListeners)
        listed_.push_back(ctx_.ownListeners->add(adapter::Network::kTcp, listen_.address, port));
      listener_->start([self](adapter::StreamPtr s, std::shared_ptr<Handshake> hs) {
        return self->serveTcp(std::move(s), std::move(hs));
      });
    }
    if (udp_) {
      udp_shared_ = std::make_shared<UdpShared>(asio::make_strand(ctx_.executor),
                                                ctx_.limits.udpIdleTimeout, *ctx_.clock);
      udp::endpoint ep(listen_.address, port);
      boost::system::error_code ec;
      udp_shared_->socket.open(ep.protocol(), ec);
      if (!ec && listen_.address.is_v6())
        udp_shared_->socket.set_option(asio::ip::v6_only(false), ec);
      if (!ec) udp_shared_->socket.bind(ep, ec);
      if (ec) {
        if (listener_) listener_->close();
        throw std::runtime_error(name + ": listen udp " + ep.address().to_string() + ":" +
                                 std::to_string(port) + ": " + ec.message());
      }
      if (ctx_.ownListeners)
        listed_.push_back(ctx_.ownListeners->add(adapter::Network::kUdp, listen_.address, port));
      asio::co_spawn(
          udp_shared_->socket.get_executor(), [self] { return self->udpLoop(); }, asio::detached);
    }
    ctx_.logger->info(name + ": started on port " + std::to_string(port));
  }

  void close() noexcept override {
    if (closed_.exchange(true)) return;
    if (listener_) listener_->close();
    listed_.clear();
    if (udp_shared_) {
      asio::post(udp_shared_->socket.get_executor(), [s = udp_shared_] {
        s->closeSocket();
        auto flows = s->flows;
        for (auto& [_, p] : flows)
          if (p.flow) p.flow->close();
        s->flows.clear();
      });
    }
  }

 private:
  adapter::Socksaddr destinationFor(const adapter::Socksaddr& local) const {
    adapter::Socksaddr d = local;
    if (!overrideAddress_.empty())
      d = adapter::Socksaddr::fromHostPort(overrideAddress_, local.port);
    if (overridePort_) d.port = overridePort_;
    return d;
  }

  Task<void> serveTcp(adapter::StreamPtr stream, std::shared_ptr<Handshake> hs) {
    adapter::Metadata m;
    m.inbound = tag_;
    m.inboundType = type_;
    if (auto* tcp = dynamic_cast<transport::TcpStream*>(stream.get())) {
      boost::system::error_code ec;
      auto peer = tcp->remoteEndpoint(ec);
      if (!ec) m.source = adapter::Socksaddr::fromEndpoint(peer);
      auto local = tcp->socket().local_endpoint(ec);
      if (!ec) m.destination = destinationFor(adapter::Socksaddr::fromEndpoint(local));
    }
    hs->stream = nullptr;
    co_await ctx_.router->routeConnection(std::move(stream), std::move(m));
  }

  // Queries of a receive batch for the DNS side, answered together on one I/O thread.
  struct DnsBatch {
    struct Query {
      adapter::DnsHandler* dns;
      udp::endpoint peer;
      std::string wire;
      std::optional<adapter::ProcessInfo> owner;  // of the client the flow was handed over for
    };
    std::vector<Query> queries;
  };

  // Answers `batch` on the I/O thread that carries the least at the moment (kept as a place while
  // it runs, so the next batch goes elsewhere while this one is busy), its answers leaving
  // together at its end; on the socket's strand when the instance has no I/O threads of its own.
  // The receive loop itself then only reads: forwarding, the server's answers and the replies
  // spread over the threads.
  void dispatchDns(const std::shared_ptr<UdpShared>& shared, DnsBatch& batch) {
    if (batch.queries.empty()) return;
    auto run = [shared](const DnsBatch& b, const asio::any_io_executor& ex) {
      adapter::SendBurst burst;
      for (const auto& q : b.queries) q.dns->answerDatagram(q.wire, {shared, q.peer}, q.owner, ex);
    };
    if (!ctx_.connectionExecutor) {
      run(batch, shared->socket.get_executor());
      batch.queries.clear();
      return;
    }
    ConnectionPlace place = ctx_.connectionExecutor();
    asio::post(place.executor, [run, shared, b = std::move(batch), place]() mutable {
      if (!shared->isClosed()) run(b, place.executor);
      place.hold.reset();
    });
    batch.queries.clear();
  }

  // A datagram from `peer`: to the DNS side (in `dns`, answered when the batch is dispatched) when
  // its flow was handed there, to its flow otherwise, or to the router as the first of a new flow.
  void onDatagram(const std::shared_ptr<UdpShared>& shared, const udp::endpoint& peer,
                  std::string_view d, const adapter::Socksaddr& local, DnsBatch& dns) {
    auto it = shared->flows.find(peer);
    if (it != shared->flows.end()) {
      auto& known = it->second;
      if (known.dns) {
        known.lastActive = shared->clock.now();
        dns.queries.push_back({known.dns, peer, std::string(d), known.owner});
      } else {
        known.flow->push(std::string(d));
      }
      return;
    }
    adapter::Metadata m;
    m.inbound = tag_;
    m.inboundType = type_;
    m.network = adapter::Network::kUdp;
    m.source = adapter::Socksaddr::fromEndpoint(peer);
    m.destination = destinationFor(local);
    auto flow = std::make_unique<UdpFlow>(shared, peer, m.destination);
    flow->push(std::string(d));
    shared->flows[peer] = {flow.get(), nullptr, std::nullopt, {}};
    asio::co_spawn(shared->socket.get_executor(),
                   ctx_.router->routePacketConnection(std::move(flow), std::move(m)),
                   asio::detached);
  }

  Task<void> udpLoop() {
    auto self = shared_from_this();
    auto shared = udp_shared_;
    const std::size_t size = ctx_.limits.udpBufferSize;
    std::vector<char> buf(size);
    // What else is waiting after a datagram is read in batches (recvmmsg) into these slots,
    // whose pages the kernel fills only as far as datagrams reach.
    constexpr std::size_t kSlots = 8;
    constexpr int kRounds = 8;
    std::unique_ptr<char[]> slotMemory(new char[kSlots * size]);
    std::array<asio::mutable_buffer, kSlots> slots;
    for (std::size_t i = 0; i < kSlots; ++i)
      slots[i] = asio::buffer(slotMemory.get() + i * size, size);
    std::array<std::size_t, kSlots> sizes{};
    std::array<sockaddr_storage, kSlots> addrs{};
    std::array<socklen_t, kSlots> lens{};
    auto local = adapter::Socksaddr::fromEndpoint(shared->socket.local_endpoint());
    for (;;) {
      udp::endpoint peer;
      boost::system::error_code ec;
      std::size_t n = co_await shared->socket.async_receive_from(
          asio::buffer(buf), peer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !shared->socket.is_open()) break;
      if (ec) continue;
      // Then what else is waiting, a few datagrams at a time: the answers and queries of each
      // batch leave together at its end, while the next batch is read (short batches keep the
      // peers busy meanwhile). A few batches at most, so the strand's other work gets its turn.
      DnsBatch dns;
      for (int round = 0; round < kRounds && shared->socket.is_open(); ++round) {
        adapter::SendBurst burst;
        std::size_t room = kSlots;
        if (round == 0) {
          onDatagram(shared, peer, std::string_view(buf.data(), n), local, dns);
          --room;
        }
        std::size_t k = 0;
        try {
          k = netstack::receiveDatagrams(shared->socket.native_handle(),
                                         std::span(slots).first(room), sizes, addrs, lens);
        } catch (const boost::system::system_error&) {
          break;  // the next asynchronous receive sees it again
        }
        for (std::size_t i = 0; i < k; ++i) {
          udp::endpoint from;
          std::memcpy(from.data(), &addrs[i], std::min<std::size_t>(lens[i], from.capacity()));
          const std::string_view d(static_cast<const char*>(slots[i].data()), sizes[i]);
          onDatagram(shared, from, d, local, dns);
        }
        dispatchDns(shared, dns);
        if (k < room) break;
      }
      dispatchDns(shared, dns);
    }
  }

  std::string tag_;
  std::string type_ = "direct";
  BuildContext& ctx_;
  ListenSettings listen_;
  bool tcp_ = true, udp_ = true;
  std::string overrideAddress_;
  uint16_t overridePort_ = 0;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<TcpListener> listener_;
  std::shared_ptr<UdpShared> udp_shared_;
  std::vector<route::OwnListeners::Registration> listed_;  // the addresses listened on
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<adapter::Inbound> makeInbound(const option::Inbound& entry, BuildContext& ctx) {
  const auto* options = entry.as<option::DirectInboundOptions>();
  if (options == nullptr)
    throw std::invalid_argument("direct: the entry holds another kind's options");
  return std::make_shared<DirectInbound>(entry.tag, *options, ctx);
}

const std::set<std::string, std::less<>>& inboundKeys() {
  static const std::set<std::string, std::less<>> keys{"listen", "listen_port", "network",
                                                       "override_address", "override_port"};
  return keys;
}

}  // namespace engine::protocol::direct
