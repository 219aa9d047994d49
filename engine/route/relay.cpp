#include "engine/adapter/coro_warnings.h"
#include "engine/route/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/adapter/async.h"
#include "engine/transport/tcp/tcp_stream.h"

namespace engine::route {

namespace asio = boost::asio;
using adapter::Stream;
using adapter::Task;

BufferPool::Lease BufferPool::take() {
  Lease lease;
  lease.pool = this;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      lease.data = std::move(free_.back());
      free_.pop_back();
      return lease;
    }
  }
  lease.data.reset(new char[size_]);
  return lease;
}

void BufferPool::giveBack(std::unique_ptr<char[]> data) {
  std::lock_guard lock(mu_);
  if (free_.size() < keep_) free_.push_back(std::move(data));
}

namespace {

struct Pipe {
  int rd = -1, wr = -1;
  ~Pipe() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
  }
};

// One direction through buffers. Returns normally at a clean end of `from`.
Task<void> copyBuffered(Stream& from, Stream& to, BufferPool& pool,
                        const std::function<void(std::size_t)>& count) {
  auto lease = pool.take();
  char* buf = lease.data.get();
  for (;;) {
    std::size_t n = co_await from.readSome(asio::buffer(buf, pool.bufferSize()));
    if (n == 0) break;
    co_await to.writeAll(asio::buffer(buf, n));
    if (count) count(n);
  }
  co_await to.shutdownWrite();
}

// One direction between two TCP sockets with splice(2): socket -> pipe -> socket in the kernel.
Task<void> copySpliced(transport::TcpStream& from, transport::TcpStream& to, std::size_t chunk,
                       const std::function<void(std::size_t)>& count) {
  Pipe p;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    throw boost::system::system_error(errno, boost::system::system_category(), "pipe");
  }
  p.rd = fds[0];
  p.wr = fds[1];
  ::fcntl(p.wr, F_SETPIPE_SZ, static_cast<int>(chunk));  // a hint; the default size also works
  auto& in = from.socket();
  auto& out = to.socket();
  in.native_non_blocking(true);
  out.native_non_blocking(true);
  for (;;) {
    ssize_t n = ::splice(in.native_handle(), nullptr, p.wr, nullptr, chunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN) {
        co_await in.async_wait(asio::ip::tcp::socket::wait_read, asio::use_awaitable);
        continue;
      }
      if (errno == EINTR) continue;
      throw boost::system::system_error(errno, boost::system::system_category(), "splice");
    }
    ssize_t left = n;
    while (left > 0) {
      ssize_t m = ::splice(p.rd, nullptr, out.native_handle(), nullptr,
                           static_cast<std::size_t>(left), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        if (errno == EAGAIN) {
          co_await out.async_wait(asio::ip::tcp::socket::wait_write, asio::use_awaitable);
          continue;
        }
        if (errno == EINTR) continue;
        throw boost::system::system_error(errno, boost::system::system_category(), "splice");
      }
      left -= m;
    }
    if (count) count(static_cast<std::size_t>(n));
  }
  co_await to.shutdownWrite();
}

Task<void> copyOne(Stream& from, Stream& to, BufferPool& pool,
                   const std::function<void(std::size_t)>& count) {
  auto* a = dynamic_cast<transport::TcpStream*>(&from);
  auto* b = dynamic_cast<transport::TcpStream*>(&to);
  if (a && b) {
    co_await copySpliced(*a, *b, pool.bufferSize(), count);
  } else {
    co_await copyBuffered(from, to, pool, count);
  }
}

}  // namespace

Task<void> relay(Stream& client, Stream& remote, BufferPool& pool,
                 const RelayCallbacks& callbacks) {
  auto ex = co_await asio::this_coro::executor;
  adapter::Signal downDone(ex);
  std::exception_ptr downError;
  // Download runs beside this coroutine; upload runs here. A failure closes both streams, which
  // ends the other direction too.
  asio::co_spawn(
      ex,
      [&]() -> Task<void> { co_await copyOne(remote, client, pool, callbacks.downloaded); },
      [&](std::exception_ptr e) {
        if (e) {
          downError = e;
          client.close();
          remote.close();
        }
        downDone.set();
      });
  std::exception_ptr upError;
  try {
    co_await copyOne(client, remote, pool, callbacks.uploaded);
  } catch (...) {
    upError = std::current_exception();
    client.close();
    remote.close();
  }
  co_await downDone.wait();
  (void)upError;
  (void)downError;
}

}  // namespace engine::route
