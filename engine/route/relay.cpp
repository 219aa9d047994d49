#include "engine/exec/coro_warnings.h"
#include "engine/route/relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "engine/exec/async.h"
#include "engine/transport/tcp/socket_reactor.h"
#include "engine/transport/tcp/tcp_stream.h"

namespace engine::route {

namespace asio = boost::asio;
using adapter::Stream;
using adapter::Task;

namespace {

// A pipe smaller than this (the user's pipe quota is spent) is not worth the extra system calls.
constexpr std::size_t kMinPipe = 64 * 1024;

void closePipe(BufferPool::PipeFds p) {
  if (p.rd >= 0) ::close(p.rd);
  if (p.wr >= 0) ::close(p.wr);
}

}  // namespace

BufferPool::BufferPool(std::size_t bufferSize, std::size_t keep, std::size_t pipeSize)
    : size_(bufferSize),
      keep_(keep),
      pipeSize_(std::max(pipeSize ? pipeSize : bufferSize, kMinPipe)) {}

BufferPool::~BufferPool() {
  for (auto p : pipes_) closePipe(p);
}

BufferPool::Lease BufferPool::take() {
  Lease lease;
  lease.pool = shared_from_this();
  ++buffersOut_;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      lease.data = std::move(free_.back());
      free_.pop_back();
      lowFree_ = std::min(lowFree_, free_.size());
      return lease;
    }
  }
  lease.data.reset(new char[size_]);
  return lease;
}

void BufferPool::giveBack(std::unique_ptr<char[]> data) {
  --buffersOut_;
  std::lock_guard lock(mu_);
  if (free_.size() < keep_) free_.push_back(std::move(data));
}

std::size_t BufferPool::idle() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

BufferPool::PipeFds BufferPool::takePipe() {
  {
    std::lock_guard lock(mu_);
    if (!pipes_.empty()) {
      PipeFds p = pipes_.back();
      pipes_.pop_back();
      lowPipes_ = std::min(lowPipes_, pipes_.size());
      ++pipesOut_;
      return p;
    }
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
  PipeFds p{fds[0], fds[1]};
  ::fcntl(p.wr, F_SETPIPE_SZ, static_cast<int>(pipeSize_));  // may be refused; the size is checked
  if (::fcntl(p.wr, F_GETPIPE_SZ) < static_cast<int>(kMinPipe)) {
    closePipe(p);
    return {};
  }
  ++pipesOut_;
  return p;
}

void BufferPool::dropPipe(PipeFds p) {
  if (p.rd < 0) return;
  --pipesOut_;
  closePipe(p);
}

void BufferPool::giveBackPipe(PipeFds p) {
  if (p.rd < 0) return;
  --pipesOut_;
  {
    std::lock_guard lock(mu_);
    if (pipes_.size() < keep_) {
      pipes_.push_back(p);
      return;
    }
  }
  closePipe(p);
}

std::size_t BufferPool::trim() {
  std::vector<std::unique_ptr<char[]>> buffers;
  std::vector<PipeFds> pipes;
  {
    std::lock_guard lock(mu_);
    // The oldest entries sit at the front; the ones taken and given back lately at the back.
    const auto unusedBuffers = static_cast<std::ptrdiff_t>(std::min(lowFree_, free_.size()));
    std::move(free_.begin(), free_.begin() + unusedBuffers, std::back_inserter(buffers));
    free_.erase(free_.begin(), free_.begin() + unusedBuffers);
    const auto unusedPipes = static_cast<std::ptrdiff_t>(std::min(lowPipes_, pipes_.size()));
    pipes.assign(pipes_.begin(), pipes_.begin() + unusedPipes);
    pipes_.erase(pipes_.begin(), pipes_.begin() + unusedPipes);
    lowFree_ = free_.size();
    lowPipes_ = pipes_.size();
  }
  for (auto p : pipes) closePipe(p);
  return buffers.size() + pipes.size();
}

std::size_t BufferPool::idlePipes() const {
  std::lock_guard lock(mu_);
  return pipes_.size();
}

namespace {

// Whether one direction of a pair of TCP sockets has ended cleanly.
struct TcpEnds {
  bool one = false;
};

// A read of at least this size (or of a full buffer, when buffers are smaller) means the
// direction carries bulk data: it moves to splice(2).
constexpr std::size_t kBulkRead = 16 * 1024;

// A pipe taken from the pool for one direction. It goes back to the pool only when it was left
// empty (the direction ended cleanly); after a failure it may still hold bytes and is closed.
struct Pipe {
  BufferPool* pool;
  BufferPool::PipeFds fds;
  bool empty = true;
  explicit Pipe(BufferPool& p) : pool(&p), fds(p.takePipe()) {}
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (empty) {
      pool->giveBackPipe(fds);
    } else {
      pool->dropPipe(fds);
    }
  }
  bool ok() const { return fds.rd >= 0; }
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

// One direction through buffers. Returns normally at a clean end of `from`. A buffer is taken
// only once `from` has something to read and goes back after its bytes are written, so a quiet
// connection holds none (a stream whose writer fills the write buffer keeps its buffer).
Task<void> copyBuffered(Stream& from, Stream& to, BufferPool& pool,
                        const std::function<void(std::size_t)>& count) {
  if (to.offersWriteBuffer()) {
    auto lease = pool.take();
    co_await copyThrough(from, to, lease.data.get(), pool.bufferSize(), count);
    co_return;
  }
  for (;;) {
    co_await from.waitReadable();
    auto lease = pool.take();
    std::size_t n = co_await from.readSome(asio::buffer(lease.data.get(), pool.bufferSize()));
    if (n == 0) break;
    if (count) count(n);
    co_await to.writeAll(asio::buffer(lease.data.get(), n));
  }
  co_await to.shutdownWrite();
}

// How a run of splice(2) calls ended.
enum class SpliceEnd {
  kEnded,    // `in` ended cleanly; the pipe is empty
  kDrained,  // `in` has nothing waiting and the pipe is empty: the pipe can go back
};

// Socket -> pipe -> socket in the kernel, for as long as `in` has bytes waiting.
Task<SpliceEnd> spliceWhileReady(asio::ip::tcp::socket& in, asio::ip::tcp::socket& out, Pipe& pipe,
                                 std::size_t chunk, bool drainedWaits,
                                 const std::function<void(std::size_t)>& count) {
  const BufferPool::PipeFds p = pipe.fds;
  for (;;) {
    ssize_t n = ::splice(in.native_handle(), nullptr, p.wr, nullptr, chunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) {
      pipe.empty = true;
      co_return SpliceEnd::kEnded;
    }
    if (n < 0) {
      if (errno == EAGAIN) {
        pipe.empty = true;
        co_return SpliceEnd::kDrained;
      }
      if (errno == EINTR) continue;
      throwErrno("splice");
    }
    pipe.empty = false;
    if (count) count(static_cast<std::size_t>(n));
    ssize_t left = n;
    while (left > 0) {
      ssize_t m = ::splice(p.rd, nullptr, out.native_handle(), nullptr,
                           static_cast<std::size_t>(left), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        if (errno == EAGAIN) {
          if (drainedWaits) {
            co_await transport::asyncWaitDrained(out, asio::ip::tcp::socket::wait_write,
                                                 asio::use_awaitable);
          } else {
            co_await out.async_wait(asio::ip::tcp::socket::wait_write, asio::use_awaitable);
          }
          continue;
        }
        if (errno == EINTR) continue;
        throwErrno("splice");
      }
      left -= m;
    }
  }
}

// What one buffered step of a TCP direction did.
enum class StepEnd { kMoved, kEnded, kEmpty };

// Reads what `in` has waiting (at most `size` bytes) into `buf` and passes it on whole. Bytes
// already waiting are read and passed on at once, without a round through the event loop.
Task<StepEnd> bufferedStep(transport::TcpStream& to, asio::ip::tcp::socket& in, char* buf,
                           std::size_t size, std::size_t& moved,
                           const std::function<void(std::size_t)>& count) {
  auto& out = to.socket();
  for (;;) {
    ssize_t got = ::recv(in.native_handle(), buf, size, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) co_return StepEnd::kEmpty;
      if (errno == EINTR) continue;
      throwErrno("recv");
    }
    moved = static_cast<std::size_t>(got);
    if (moved == 0) co_return StepEnd::kEnded;
    if (count) count(moved);
    ssize_t sent = ::send(out.native_handle(), buf, moved, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throwErrno("send");
      sent = 0;
    }
    if (static_cast<std::size_t>(sent) < moved)
      co_await asio::async_write(out,
                                 asio::buffer(buf + sent, moved - static_cast<std::size_t>(sent)),
                                 asio::use_awaitable);
    co_return StepEnd::kMoved;
  }
}

// One direction between two TCP sockets. Short exchanges (handshakes, requests, interactive
// traffic) go through a pooled buffer and never cost a pipe; a direction that starts moving bulk
// data switches to splice(2), which keeps its bytes out of user space. Buffers and pipes are held
// only while bytes move: a quiet connection waits with its two sockets alone, so thousands of idle
// connections cost neither relay memory nor descriptors beyond their own.
// The direction that ends second closes both sockets instead of shutting `to` down: every byte of
// both was read to the end, so the close sends the same FIN, one system call sooner.
Task<void> copyTcp(transport::TcpStream& from, transport::TcpStream& to, BufferPool& pool,
                   TcpEnds& ends, const std::function<void(std::size_t)>& count) {
  auto& in = from.socket();
  auto& out = to.socket();
  // Reads of the buffered phase need no more than the bulk threshold: a larger read would only be
  // the start of bulk data, which moves by splice anyway. The rest of a pooled buffer stays
  // untouched.
  const std::size_t bulk = std::min(kBulkRead, pool.bufferSize());
  const bool drainedWaits = transport::canWaitDrained(in.get_executor());
  bool spliced = false;
  for (;;) {
    // Every wait follows a call on `in` that found it empty (EAGAIN) just before: a short read
    // alone does not say so, since the end of the stream may be waiting behind its bytes. Asking
    // again costs what asio's wait would cost, and finds that end at once.
    if (spliced) {
      Pipe p(pool);
      if (p.ok()) {
        SpliceEnd end = co_await spliceWhileReady(in, out, p, pool.pipeSize(), drainedWaits, count);
        if (end == SpliceEnd::kEnded) break;
      } else {
        // No pipe to be had (descriptors or the pipe quota are spent): this chunk goes through a
        // whole buffer instead.
        auto lease = pool.take();
        std::size_t moved = 0;
        StepEnd end =
            co_await bufferedStep(to, in, lease.data.get(), pool.bufferSize(), moved, count);
        if (end == StepEnd::kEnded) break;
        if (end == StepEnd::kMoved) continue;
      }
    } else {
      auto lease = pool.take();
      std::size_t moved = 0;
      StepEnd end = co_await bufferedStep(to, in, lease.data.get(), bulk, moved, count);
      if (end == StepEnd::kEnded) break;
      if (end == StepEnd::kMoved) {
        if (moved >= bulk) {
          spliced = true;
          in.native_non_blocking(true);
          out.native_non_blocking(true);
        }
        continue;
      }
    }
    if (drainedWaits) {
      co_await transport::asyncWaitDrained(in, asio::ip::tcp::socket::wait_read,
                                           asio::use_awaitable);
    } else {
      co_await in.async_wait(asio::ip::tcp::socket::wait_read, asio::use_awaitable);
    }
  }
  if (ends.one) {
    from.close();
    to.close();
  } else {
    ends.one = true;
    co_await to.shutdownWrite();
  }
}

Task<void> copyOne(Stream& from, Stream& to, BufferPool& pool, TcpEnds& ends,
                   const std::function<void(std::size_t)>& count) {
  auto* a = dynamic_cast<transport::TcpStream*>(&from);
  auto* b = dynamic_cast<transport::TcpStream*>(&to);
  if (a && b) {
    co_await copyTcp(*a, *b, pool, ends, count);
  } else {
    co_await copyBuffered(from, to, pool, count);
  }
}

}  // namespace

Task<void> relay(Stream& client, Stream& remote, BufferPool& pool,
                 const RelayCallbacks& callbacks) {
  auto ex = co_await asio::this_coro::executor;
  adapter::Signal downDone(ex);
  TcpEnds ends;
  // Download runs beside this coroutine; upload runs here. A failure closes both streams, which
  // ends the other direction too.
  asio::co_spawn(
      ex,
      [&]() -> Task<void> { co_await copyOne(remote, client, pool, ends, callbacks.downloaded); },
      [&](std::exception_ptr e) {
        if (e) {
          client.close();
          remote.close();
        }
        downDone.set();
      });
  try {
    co_await copyOne(client, remote, pool, ends, callbacks.uploaded);
  } catch (...) {
    client.close();
    remote.close();
  }
  co_await downDone.wait();
}

}  // namespace engine::route
