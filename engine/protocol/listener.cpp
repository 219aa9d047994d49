#include "engine/adapter/coro_warnings.h"
#include "engine/protocol/listener.h"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/transport/tcp/tcp_stream.h"

namespace engine::protocol {

namespace asio = boost::asio;
using asio::ip::tcp;

ListenSettings ListenSettings::fromOptions(const option::ListenOptions& o) {
  ListenSettings s;
  std::string listen = o.listen.empty() ? "127.0.0.1" : o.listen;
  if (listen.size() > 2 && listen.front() == '[' && listen.back() == ']')
    listen = listen.substr(1, listen.size() - 2);
  boost::system::error_code ec;
  s.address = asio::ip::make_address(listen, ec);
  if (ec) throw std::runtime_error("listen: not an IP address: " + listen);
  s.port = o.listenPort;
  return s;
}

TcpListener::TcpListener(asio::any_io_executor ex, std::string name,
                         std::shared_ptr<log::Logger> logger, std::size_t maxConnections)
    : ex_(ex), name_(std::move(name)), logger_(std::move(logger)), max_(maxConnections),
      acceptor_(asio::make_strand(ex)) {}

void TcpListener::open(const ListenSettings& at) {
  tcp::endpoint ep(at.address, at.port);
  boost::system::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && at.address.is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    std::string addr = at.address.is_v6() ? "[" + at.address.to_string() + "]" : at.address.to_string();
    throw std::runtime_error(name_ + ": listen " + addr + ":" + std::to_string(at.port) + ": " +
                             ec.message());
  }
}

tcp::endpoint TcpListener::localEndpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void TcpListener::start(Handler handler) {
  asio::co_spawn(acceptor_.get_executor(),
                 [self = shared_from_this(), h = std::move(handler)]() { return self->acceptLoop(h); },
                 asio::detached);
}

adapter::Task<void> TcpListener::acceptLoop(Handler handler) {
  auto self = shared_from_this();
  while (!closed_) {
    tcp::socket socket(asio::make_strand(ex_));
    boost::system::error_code ec;
    co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (closed_ || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors or a similar passing failure: log, pause a little, go on.
      logger_->error(name_ + ": accept: " + ec.message());
      asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (max_ && active_.load() >= max_) {
      logger_->warn(name_ + ": too many connections, refusing one");
      socket.close(ec);
      continue;
    }
    ++active_;
    auto ex = socket.get_executor();
    auto stream = std::make_unique<transport::TcpStream>(std::move(socket));
    auto hs = std::make_shared<Handshake>();
    hs->stream = stream.get();
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = next_++;
      handshakes_[id] = {ex, hs};
    }
    asio::co_spawn(
        ex,
        [self, handler, s = std::move(stream), hs]() mutable -> adapter::Task<void> {
          co_await handler(std::move(s), hs);
        },
        [self, id](std::exception_ptr e) {
          if (e) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& x) {
              self->logger_->debug(self->name_ + ": " + x.what());
            } catch (...) {
            }
          }
          {
            std::lock_guard lock(self->mu_);
            self->handshakes_.erase(id);
          }
          --self->active_;
        });
  }
}

void TcpListener::close() noexcept {
  if (closed_.exchange(true)) return;
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
  std::map<uint64_t, std::pair<asio::any_io_executor, std::weak_ptr<Handshake>>> open;
  {
    std::lock_guard lock(mu_);
    open = handshakes_;
  }
  for (auto& [id, entry] : open) {
    asio::post(entry.first, [w = entry.second] {
      if (auto hs = w.lock(); hs && hs->stream) hs->stream->close();
    });
  }
}

}  // namespace engine::protocol
