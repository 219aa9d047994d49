#include "engine/exec/coro_warnings.h"
#include "engine/protocol/mixed/mixed_inbound.h"

#include <cstdlib>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "engine/exec/async.h"
#include "engine/protocol/listener.h"
#include "engine/protocol/mixed/proxy_server.h"
#include "engine/route/own_listeners.h"
#include "engine/desktop_proxy/desktop_proxy_store.h"
#include "engine/desktop_proxy/system_proxy.h"
#include "engine/transport/tcp/tcp_stream.h"

namespace engine::protocol::mixed {

namespace asio = boost::asio;
using adapter::Task;

namespace {

class MixedInbound final : public adapter::Inbound,
                           public std::enable_shared_from_this<MixedInbound> {
 public:
  MixedInbound(const std::string& tag, const option::MixedInboundOptions& o, BuildContext& ctx)
      : tag_(tag), ctx_(ctx), listen_(ListenSettings::fromOptions(o.listen)) {
    for (const auto& u : o.users) settings_.users.emplace_back(u.username, u.password);
    settings_.udpIdle = ctx.limits.udpIdleTimeout;
    settings_.ownListeners = ctx.ownListeners;
    setSystemProxy_ = o.setSystemProxy;
    logger_ = std::shared_ptr<log::Logger>(ctx.logger, [](log::Logger*) {});
  }
  ~MixedInbound() override { close(); }

  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }

  void start() override {
    std::string name = "inbound/mixed[" + tag_ + "]";
    listener_ = std::make_shared<TcpListener>(
        ctx_.executor, name, logger_, ctx_.limits.connectionBudget, ctx_.connectionExecutor);
    listener_->open(listen_);
    if (ctx_.ownListeners) {
      listed_ = ctx_.ownListeners->add(adapter::Network::kTcp, listen_.address,
                                       listener_->localEndpoint().port());
    }
    auto self = shared_from_this();
    listener_->start([self](adapter::StreamPtr s, std::shared_ptr<Handshake> hs) {
      return self->serve(std::move(s), std::move(hs));
    });
    auto ep = listener_->localEndpoint();
    ctx_.logger->info(name + ": tcp server started at " +
                      adapter::Socksaddr::fromEndpoint(ep).toString());
    if (setSystemProxy_) switchSystemProxy(name, ep);
  }

  void close() noexcept override {
    if (systemProxy_) systemProxy_->restore();
    if (listener_) listener_->close();
    listed_.reset();
  }

 private:
  // Points the desktop at the inbound. A failure is only logged: the proxy itself keeps serving.
  void switchSystemProxy(const std::string& name, const asio::ip::tcp::endpoint& ep) {
    adapter::ProxySettingsStorePtr store = ctx_.systemProxy;
    if (!store) {
      const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
      store = desktopProxyStore(desktop ? desktop : "");
      if (!store) {
        ctx_.logger->warn(name + ": system proxy not set: the desktop \"" +
                          std::string(desktop ? desktop : "") +
                          "\" has no proxy settings this program can switch (GNOME and KDE "
                          "Plasma have)");
        return;
      }
    }
    systemProxy_ = std::make_unique<SystemProxy>(store, ctx_.systemProxyRecord);
    std::string host = ep.address().is_unspecified() ? "127.0.0.1" : ep.address().to_string();
    try {
      systemProxy_->enable(host, ep.port());
    } catch (const std::exception& e) {
      ctx_.logger->error(name + ": set system proxy: " + e.what());
    }
  }

  // The handshake runs in a coroutine of its own that has ended, with its reader's buffer, by the
  // time the connection relays; what it hands over goes straight into the router's frame, so this
  // one keeps no copy of it while the connection lasts.
  Task<void> serve(adapter::StreamPtr stream, std::shared_ptr<Handshake> hs) {
    std::unique_ptr<Routing> routing = co_await handshake(std::move(stream), std::move(hs));
    if (!routing) co_return;
    const adapter::Socksaddr source = routing->metadata.source;
    try {
      // The task is made apart from the wait: an argument lives to the end of its full
      // expression, which here would be the whole connection.
      Task<void> routed = route(std::move(routing));
      co_await std::move(routed);
    } catch (const std::exception& e) {
      ctx_.logger->error("inbound/mixed[" + tag_ + "] " + source.toString() + ": " + e.what());
    }
  }

  Task<void> route(std::unique_ptr<Routing> r) {
    return ctx_.router->routeConnection(std::move(r->stream), std::move(r->metadata),
                                        std::move(r->reply));
  }

  Task<std::unique_ptr<Routing>> handshake(adapter::StreamPtr stream,
                                           std::shared_ptr<Handshake> hs) {
    auto ex = co_await asio::this_coro::executor;
    adapter::Metadata m;
    m.inbound = tag_;
    m.inboundType = type_;
    if (auto* tcp = dynamic_cast<transport::TcpStream*>(stream.get())) {
      boost::system::error_code ec;
      auto ep = tcp->remoteEndpoint(ec);
      if (!ec) m.source = adapter::Socksaddr::fromEndpoint(ep);
    }
    // A client that sends nothing or stalls in its handshake is cut off.
    auto deadline = std::make_shared<adapter::Deadline>(
        ex, ctx_.limits.handshakeTimeout,
        [raw = stream.get(), hs] {
          if (hs->stream) raw->close();
        },
        *ctx_.clock);
    auto handOff = [deadline, hs] {
      deadline->cancel();
      hs->stream = nullptr;
    };
    adapter::StreamReader reader(*stream);
    std::string failure;
    std::optional<Routing> routing;
    try {
      uint8_t first = co_await reader.peekByte();
      if (first == 4 || first == 5) {
        routing = co_await serveSocks(std::move(stream), reader, m, settings_, *ctx_.router,
                                      *ctx_.logger, handOff);
      } else {
        routing =
            co_await serveHttp(std::move(stream), reader, m, settings_, *ctx_.logger, handOff);
      }
    } catch (const std::exception& e) {
      failure = deadline->expired() ? std::string("handshake timed out") : e.what();
    }
    hs->stream = nullptr;
    if (!failure.empty()) {
      ctx_.logger->error("inbound/mixed[" + tag_ + "] " + m.source.toString() + ": " + failure);
    }
    if (!routing) co_return nullptr;
    co_return std::make_unique<Routing>(std::move(*routing));
  }

  std::string tag_;
  std::string type_ = "mixed";
  BuildContext& ctx_;
  ListenSettings listen_;
  ServerSettings settings_;
  bool setSystemProxy_ = false;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<TcpListener> listener_;
  route::OwnListeners::Registration listed_;  // the address listened on
  std::unique_ptr<SystemProxy> systemProxy_;
};

}  // namespace

std::shared_ptr<adapter::Inbound> makeInbound(const option::Inbound& entry, BuildContext& ctx) {
  const auto* options = entry.as<option::MixedInboundOptions>();
  if (options == nullptr)
    throw std::invalid_argument("mixed: the entry holds another kind's options");
  return std::make_shared<MixedInbound>(entry.tag, *options, ctx);
}

const std::set<std::string, std::less<>>& usedKeys() {
  // "reuse_addr": the listener always sets SO_REUSEADDR.
  static const std::set<std::string, std::less<>> keys{"listen", "listen_port", "reuse_addr",
                                                       "users", "set_system_proxy"};
  return keys;
}

}  // namespace engine::protocol::mixed
