#include "engine/exec/coro_warnings.h"
#include "engine/protocol/listener.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/exec/serial_executor.h"
#include "engine/transport/tcp/socket_reactor.h"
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

namespace {

// Descriptors left to the rest of the process (files, DNS, the API, the relay pool's idle pipes).
constexpr std::size_t kDescriptorReserve = 128;
// A further share of the limit left for the splice pipes of the connections moving bulk data at
// one moment (each holds one per busy direction while a chunk moves; a relay that finds none
// copies through a buffer instead).
constexpr std::size_t kMovingShare = 16;
// Descriptors one connection holds while it lasts: its two sockets.
constexpr std::size_t kDescriptorsPerConnection = 2;
// The longest single pause; the loop then looks again (the pressure may have passed elsewhere).
constexpr std::chrono::milliseconds kMaxPause{1000};
// The pause after an accept failure such as running out of descriptors.
constexpr std::chrono::milliseconds kFailurePause{100};
// Clients taken at most per wake-up of the accept loop.
constexpr int kAcceptBatch = 16;

bool outOfResources(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

}  // namespace

void TcpListener::raiseDescriptorLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);  // a refusal leaves the soft limit, and the budget, as it was
  });
}

std::size_t TcpListener::budgetFromDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  std::size_t fds = static_cast<std::size_t>(rl.rlim_cur);
  const std::size_t reserve = kDescriptorReserve + fds / kMovingShare;
  return std::max<std::size_t>(
      16, (fds > 2 * reserve ? fds - reserve : fds / 2) / kDescriptorsPerConnection);
}

TcpListener::TcpListener(asio::any_io_executor ex, std::string name,
                         std::shared_ptr<log::Logger> logger, std::size_t budget,
                         ExecutorSource connectionExecutor)
    : ex_(ex),
      connectionExecutor_(std::move(connectionExecutor)),
      name_(std::move(name)),
      logger_(std::move(logger)),
      max_(budget ? budget : (raiseDescriptorLimit(), budgetFromDescriptorLimit())),
      acceptor_(asio::make_strand(ex)),
      resume_(acceptor_.get_executor()) {}

void TcpListener::open(const ListenSettings& at) {
  tcp::endpoint ep(at.address, at.port);
  boost::system::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && at.address.is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  // The accept loop takes clients with accept4(2) once the socket is readable, until none waits.
  if (!ec) acceptor_.non_blocking(true, ec);
  protocol_ = ep.protocol();
  if (!ec) {
    optionsSet_ = transport::setStreamOptions(acceptor_.native_handle());
  }
  if (!ec && !at.address.is_unspecified()) {
    tcp::endpoint bound = acceptor_.local_endpoint(ec);
    if (!ec) local_ = bound;
  }
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    std::string addr =
        at.address.is_v6() ? "[" + at.address.to_string() + "]" : at.address.to_string();
    throw std::runtime_error(name_ + ": listen " + addr + ":" + std::to_string(at.port) + ": " +
                             ec.message());
  }
}

tcp::endpoint TcpListener::localEndpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void TcpListener::start(Handler handler) {
  asio::co_spawn(
      acceptor_.get_executor(),
      [self = shared_from_this(), h = std::move(handler)]() { return self->acceptLoop(h); },
      asio::detached);
}

adapter::Task<void> TcpListener::pause(std::chrono::milliseconds limit, bool untilBelowBudget) {
  paused_ = true;
  // A connection that ended just before the flag was set posted no wake-up: look once more.
  if (untilBelowBudget && active_.load() < max_) {
    paused_ = false;
    co_return;
  }
  resume_.expires_after(limit);
  boost::system::error_code ec;
  co_await resume_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  paused_ = false;
}

void TcpListener::connectionEnded() {
  --active_;
  if (paused_.load()) {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->resume_.cancel(); });
  }
}

adapter::Task<void> TcpListener::acceptLoop(Handler handler) {
  while (!closed_) {
    if (active_.load() >= max_) {
      // Back-pressure: new clients wait in the backlog until a connection ends.
      logger_->warn(name_ + ": " + std::to_string(active_.load()) +
                    " connections open, the budget of this inbound; pausing accept until one ends");
      while (!closed_ && active_.load() >= max_) co_await pause(kMaxPause, true);
      if (closed_) break;
      logger_->info(name_ + ": accepting again with " + std::to_string(active_.load()) +
                    " connections open");
    }
    boost::system::error_code ec;
    co_await acceptor_.async_wait(tcp::acceptor::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (closed_ || ec == asio::error::operation_aborted) break;
    // The clients waiting are taken in one go (a few at most, so that a flood of them does not
    // hold this executor), each placed as it comes, within the budget.
    for (int i = 0; !ec && i < kAcceptBatch && !closed_ && active_.load() < max_; ++i) {
      ec = acceptOne(handler);
    }
    if (!ec || ec == asio::error::would_block || closed_) continue;
    if (outOfResources(ec)) {
      // The pending client stays in the backlog; accepting resumes when a connection ends or
      // after a short while, whichever comes first.
      logger_->warn(name_ + ": accept: " + ec.message() + " with " +
                    std::to_string(active_.load()) + " connections open; pausing accept");
      co_await pause(kFailurePause, false);
    } else {
      // A passing failure of one pending connection: log, pause a little, go on.
      logger_->error(name_ + ": accept: " + ec.message());
      asio::steady_timer wait(acceptor_.get_executor(), kFailurePause);
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

boost::system::error_code TcpListener::acceptOne(const Handler& handler) {
  sockaddr_storage peer{};
  socklen_t peerSize = sizeof peer;
  int fd;
  do {
    peerSize = sizeof peer;
    fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peerSize,
                   SOCK_CLOEXEC);
    // A client that gave up before its accept is passed over, as it never came.
  } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED || errno == EPROTO));
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return {errno, boost::system::system_category()};
  }
  tcp::endpoint remote;
  if (peerSize <= remote.capacity()) {
    std::memcpy(remote.data(), &peer, peerSize);
    remote.resize(peerSize);
  }
  // The place is chosen now that the connection is here, from the connections open at this
  // moment, and the socket joins that place's event loop at once, so that its handshake, dial
  // and relay never hop threads.
  ConnectionPlace place =
      connectionExecutor_ ? connectionExecutor_() : ConnectionPlace{ex_, nullptr};
  ++active_;
  if (place.executor == ex_) {
    serve(fd, remote, std::move(place), handler);
  } else {
    // The connection's objects are made on the thread that serves it and frees them: memory
    // one thread allocates and another frees takes the allocator's lock of the first.
    asio::any_io_executor there = place.executor;
    asio::post(there, [self = shared_from_this(), fd, remote, place = std::move(place),
                       handler]() mutable { self->serve(fd, remote, std::move(place), handler); });
  }
  return {};
}

void TcpListener::serve(int fd, const tcp::endpoint& remote, ConnectionPlace place,
                        const Handler& handler) {
  // An executor that may run handlers side by side gets a strand for the connection.
  asio::any_io_executor ex = adapter::runsOneAtATime(place.executor)
                                 ? place.executor
                                 : asio::any_io_executor(asio::make_strand(place.executor));
  tcp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(protocol_, fd, ec);
  if (ec) {
    ::close(fd);
    logger_->error(name_ + ": accept: " + ec.message());
    place.hold.reset();
    connectionEnded();
    return;
  }
  transport::markNotDuplicated(socket);
  auto stream =
      std::make_unique<transport::TcpStream>(std::move(socket), remote, local_, optionsSet_);
  auto hs = std::make_shared<Handshake>();
  hs->stream = stream.get();
  uint64_t id;
  {
    // close() sets closed_ before it looks at the list: a connection that comes too late for it
    // ends here instead.
    std::lock_guard lock(mu_);
    if (closed_) {
      stream.reset();
      place.hold.reset();
      connectionEnded();
      return;
    }
    id = next_++;
    handshakes_[id] = {ex, hs};
  }
  asio::co_spawn(
      ex,
      // Not a coroutine itself: the connection's task is awaited by the spawn without a frame
      // of this lambda's in between.
      [handler, s = std::move(stream), hs]() mutable { return handler(std::move(s), hs); },
      [self = shared_from_this(), id, hold = std::move(place.hold)](std::exception_ptr e) mutable {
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
        // The place is free before the connection counts as ended, so whoever sees it ended
        // (the next accept, a test) also sees its place free.
        hold.reset();
        self->connectionEnded();
      });
}

void TcpListener::close() noexcept {
  if (closed_.exchange(true)) return;
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    self->resume_.cancel();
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
