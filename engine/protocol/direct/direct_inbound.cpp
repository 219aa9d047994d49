#include "engine/adapter/coro_warnings.h"
#include "engine/protocol/direct/direct_inbound.h"

#include <deque>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "engine/adapter/async.h"
#include "engine/protocol/listener.h"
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
  void push(std::string datagram);

 private:
  std::shared_ptr<UdpShared> shared_;
  udp::endpoint peer_;
  adapter::Socksaddr dest_;
  std::deque<std::string> queue_;
  asio::steady_timer wake_;
  bool closed_ = false;
};

struct UdpShared {
  explicit UdpShared(asio::any_io_executor ex) : socket(ex) {}
  udp::socket socket;
  std::map<udp::endpoint, UdpFlow*> flows;
};

UdpFlow::UdpFlow(std::shared_ptr<UdpShared> shared, udp::endpoint peer, adapter::Socksaddr dest)
    : shared_(std::move(shared)), peer_(peer), dest_(std::move(dest)),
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
  if (it != shared_->flows.end() && it->second == this) shared_->flows.erase(it);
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
      listener_ = std::make_shared<TcpListener>(ctx_.executor, name, logger_, ctx_.limits.connectionBudget);
      listener_->open(listen_);
      port = listener_->localEndpoint().port();
      listener_->start([self](adapter::StreamPtr s, std::shared_ptr<Handshake> hs) {
        return self->serveTcp(std::move(s), std::move(hs));
      });
    }
    if (udp_) {
      udp_shared_ = std::make_shared<UdpShared>(asio::make_strand(ctx_.executor));
      udp::endpoint ep(listen_.address, port);
      boost::system::error_code ec;
      udp_shared_->socket.open(ep.protocol(), ec);
      if (!ec && listen_.address.is_v6()) udp_shared_->socket.set_option(asio::ip::v6_only(false), ec);
      if (!ec) udp_shared_->socket.bind(ep, ec);
      if (ec) {
        if (listener_) listener_->close();
        throw std::runtime_error(name + ": listen udp " + ep.address().to_string() + ":" +
                                 std::to_string(port) + ": " + ec.message());
      }
      asio::co_spawn(udp_shared_->socket.get_executor(), [self] { return self->udpLoop(); },
                     asio::detached);
    }
    ctx_.logger->info(name + ": started on port " + std::to_string(port));
  }

  void close() noexcept override {
    if (closed_.exchange(true)) return;
    if (listener_) listener_->close();
    if (udp_shared_) {
      asio::post(udp_shared_->socket.get_executor(), [s = udp_shared_] {
        boost::system::error_code ec;
        s->socket.close(ec);
        auto flows = s->flows;
        for (auto& [_, f] : flows) f->close();
      });
    }
  }

 private:
  adapter::Socksaddr destinationFor(const adapter::Socksaddr& local) const {
    adapter::Socksaddr d = local;
    if (!overrideAddress_.empty()) d = adapter::Socksaddr::fromHostPort(overrideAddress_, local.port);
    if (overridePort_) d.port = overridePort_;
    return d;
  }

  Task<void> serveTcp(adapter::StreamPtr stream, std::shared_ptr<Handshake> hs) {
    adapter::Metadata m;
    m.inbound = tag_;
    m.inboundType = type_;
    if (auto* tcp = dynamic_cast<transport::TcpStream*>(stream.get())) {
      boost::system::error_code ec;
      auto peer = tcp->socket().remote_endpoint(ec);
      if (!ec) m.source = adapter::Socksaddr::fromEndpoint(peer);
      auto local = tcp->socket().local_endpoint(ec);
      if (!ec) m.destination = destinationFor(adapter::Socksaddr::fromEndpoint(local));
    }
    hs->stream = nullptr;
    co_await ctx_.router->routeConnection(std::move(stream), std::move(m));
  }

  Task<void> udpLoop() {
    auto self = shared_from_this();
    auto shared = udp_shared_;
    std::vector<char> buf(ctx_.limits.udpBufferSize);
    auto local = adapter::Socksaddr::fromEndpoint(shared->socket.local_endpoint());
    for (;;) {
      udp::endpoint peer;
      boost::system::error_code ec;
      std::size_t n = co_await shared->socket.async_receive_from(
          asio::buffer(buf), peer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !shared->socket.is_open()) break;
      if (ec) continue;
      auto it = shared->flows.find(peer);
      if (it != shared->flows.end()) {
        it->second->push(std::string(buf.data(), n));
        continue;
      }
      adapter::Metadata m;
      m.inbound = tag_;
      m.inboundType = type_;
      m.network = adapter::Network::kUdp;
      m.source = adapter::Socksaddr::fromEndpoint(peer);
      m.destination = destinationFor(local);
      auto flow = std::make_unique<UdpFlow>(shared, peer, m.destination);
      flow->push(std::string(buf.data(), n));
      shared->flows[peer] = flow.get();
      asio::co_spawn(shared->socket.get_executor(),
                     ctx_.router->routePacketConnection(std::move(flow), std::move(m)),
                     asio::detached);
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
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<adapter::Inbound> makeInbound(const option::Inbound& entry, BuildContext& ctx) {
  const auto* options = entry.as<option::DirectInboundOptions>();
  if (options == nullptr) throw std::invalid_argument("direct: the entry holds another kind's options");
  return std::make_shared<DirectInbound>(entry.tag, *options, ctx);
}

const std::set<std::string, std::less<>>& inboundKeys() {
  static const std::set<std::string, std::less<>> keys{"listen", "listen_port", "network",
                                                       "override_address", "override_port"};
  return keys;
}

}  // namespace engine::protocol::direct
