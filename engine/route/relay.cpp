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
  lease.pool = shared_from_this();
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

std::size_t BufferPool::idle() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

namespace {

// A read of at least this size means the direction carries bulk data: it moves to splice(2).
constexpr std::size_t kBulkRead = 16 * 1024;
// A pipe smaller than this (the user's pipe quota is spent) is not worth the extra system calls.
constexpr int kMinPipe = 64 * 1024;

struct Pipe {
  int rd = -1, wr = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
  }
  // Opens a pipe holding about `size` bytes; false when none can be had at a useful size.
  bool open(std::size_t size) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    rd = fds[0];
    wr = fds[1];
    ::fcntl(wr, F_SETPIPE_SZ, static_cast<int>(size));  // may be refused; the size is checked
    return ::fcntl(wr, F_GETPIPE_SZ) >= kMinPipe;
  }
};

[[noreturn]] void throwErrno(const char* what) {
  throw boost::system::system_error(errno, boost::system::system_category(), what);
}

// Copies through `buf` (or straight into the buffer of a `to` that offers one) until `from`
// ends cleanly.
Task<void> copyThrough(Stream& from, Stream& to, char* buf, std::size_t size,
                       const std::function<void(std::size_t)>& count) {
  while (to.offersWriteBuffer()) {
    auto room = co_await to.prepareWrite(size);
    std::size_t n = 0;
    std::exception_ptr failed;
    try {
      n = co_await from.readSome(room);
    } catch (...) {
      failed = std::current_exception();
    }
    if (n > 0 && count) count(n);
    co_await to.commitWrite(n);
    if (failed) std::rethrow_exception(failed);
    if (n == 0) {
      co_await to.shutdownWrite();
      co_return;
    }
  }
  for (;;) {
    std::size_t n = co_await from.readSome(asio::buffer(buf, size));
    if (n == 0) break;
    if (count) count(n);
    co_await to.writeAll(asio::buffer(buf, n));
  }
  co_await to.shutdownWrite();
}

// One direction through buffers. Returns normally at a clean end of `from`.
Task<void> copyBuffered(Stream& from, Stream& to, BufferPool& pool,
                        const std::function<void(std::size_t)>& count) {
  auto lease = pool.take();
  co_await copyThrough(from, to, lease.data.get(), pool.bufferSize(), count);
}

// Socket -> pipe -> socket in the kernel, until `in` ends cleanly.
Task<void> splicePipe(asio::ip::tcp::socket& in, asio::ip::tcp::socket& out, const Pipe& p,
                      std::size_t chunk, const std::function<void(std::size_t)>& count) {
  for (;;) {
    ssize_t n = ::splice(in.native_handle(), nullptr, p.wr, nullptr, chunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return;
    if (n < 0) {
      if (errno == EAGAIN) {
        co_await in.async_wait(asio::ip::tcp::socket::wait_read, asio::use_awaitable);
        continue;
      }
      if (errno == EINTR) continue;
      throwErrno("splice");
    }
    if (count) count(static_cast<std::size_t>(n));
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
        throwErrno("splice");
      }
      left -= m;
    }
  }
}

// One direction between two TCP sockets. Short exchanges (handshakes, requests, interactive
// traffic) go through a pooled buffer and never cost a pipe; a direction that starts moving bulk
// data switches to splice(2), which keeps its bytes out of user space.
Task<void> copyTcp(transport::TcpStream& from, transport::TcpStream& to, BufferPool& pool,
                   const std::function<void(std::size_t)>& count) {
  Pipe p;
  {
    auto lease = pool.take();
    char* buf = lease.data.get();
    const std::size_t size = pool.bufferSize();
    for (;;) {
      std::size_t n = co_await from.readSome(asio::buffer(buf, size));
      if (n == 0) {
        co_await to.shutdownWrite();
        co_return;
      }
      if (count) count(n);
      co_await to.writeAll(asio::buffer(buf, n));
      if (n >= kBulkRead) break;
    }
    if (!p.open(size)) {
      co_await copyThrough(from, to, buf, size, count);
      co_return;
    }
  }
  auto& in = from.socket();
  auto& out = to.socket();
  in.native_non_blocking(true);
  out.native_non_blocking(true);
  co_await splicePipe(in, out, p, pool.bufferSize(), count);
  co_await to.shutdownWrite();
}

Task<void> copyOne(Stream& from, Stream& to, BufferPool& pool,
                   const std::function<void(std::size_t)>& count) {
  auto* a = dynamic_cast<transport::TcpStream*>(&from);
  auto* b = dynamic_cast<transport::TcpStream*>(&to);
  if (a && b) {
    co_await copyTcp(*a, *b, pool, count);
  } else {
    co_await copyBuffered(from, to, pool, count);
  }
}

}  // namespace

Task<void> relay(Stream& client, Stream& remote, BufferPool& pool,
                 const RelayCallbacks& callbacks) {
  auto ex = co_await asio::this_coro::executor;
  adapter::Signal downDone(ex);
  // Download runs beside this coroutine; upload runs here. A failure closes both streams, which
  // ends the other direction too.
  asio::co_spawn(
      ex,
      [&]() -> Task<void> { co_await copyOne(remote, client, pool, callbacks.downloaded); },
      [&](std::exception_ptr e) {
        if (e) {
          client.close();
          remote.close();
        }
        downDone.set();
      });
  try {
    co_await copyOne(client, remote, pool, callbacks.uploaded);
  } catch (...) {
    client.close();
    remote.close();
  }
  co_await downDone.wait();
}

}  // namespace engine::route
