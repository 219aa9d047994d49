// Copies a connection's two directions until both have ended: client to remote counts as upload,
// remote to client as download. When one side ends cleanly the other's write side is shut down;
// when one side fails both are closed. Between two plain TCP sockets the first bytes go through a
// small buffer, and once a direction proves to carry bulk data it moves with splice(2) through a
// kernel pipe; every other pair is copied through buffers taken from a shared pool.
// Bytes are counted as soon as they are read from one side, before they are passed to the other,
// so whatever a peer has received is already in the totals when it looks. A slow reader keeps the
// totals ahead of what it has taken by little: the chunk under way (a buffer, or one splice of at
// most a pipe's size) and what its socket holds (the unsent limit of transport::TcpStream and the
// connection's window); the rest waits unread at the sender's side.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/adapter/stream.h"

namespace engine::route {

// Reusable relay buffers and splice pipes, so a connection costs no allocation and no pipe set-up
// once the pool is warm. A lease keeps its pool alive, so a connection that outlives its router
// still hands its buffer back safely. Thread-safe.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // `keep`: buffers and pipes kept for reuse at most; `pipeSize`: bytes a splice pipe holds
  // (0: the buffer size, at least 64 KiB).
  static std::shared_ptr<BufferPool> create(std::size_t bufferSize, std::size_t keep = 64,
                                            std::size_t pipeSize = 0) {
    return std::shared_ptr<BufferPool>(new BufferPool(bufferSize, keep, pipeSize));
  }
  std::size_t bufferSize() const { return size_; }
  std::size_t pipeSize() const { return pipeSize_; }

  struct Lease {
    std::shared_ptr<BufferPool> pool;
    std::unique_ptr<char[]> data;
    Lease() = default;
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() { reset(); }
    // Hands the buffer back now.
    void reset() {
      if (pool && data) pool->giveBack(std::move(data));
      data.reset();
    }
  };
  Lease take();
  std::size_t idle() const;  // buffers waiting in the pool
  std::size_t buffersInUse() const { return buffersOut_.load(); }

  // A pipe's two descriptors, read end first; {-1, -1} for none.
  struct PipeFds {
    int rd = -1, wr = -1;
  };
  // An empty pipe of about pipeSize() bytes, from the pool or new; {-1, -1} when none can be had
  // at a useful size (the user's pipe quota is spent).
  PipeFds takePipe();
  // Takes back a pipe that is empty; the pool closes what it does not keep.
  void giveBackPipe(PipeFds p);
  // Closes a pipe taken from the pool that may still hold bytes.
  void dropPipe(PipeFds p);
  std::size_t idlePipes() const;
  // Frees the idle buffers and closes the idle pipes that were not taken since the last call, so
  // a pool grown by a wave of connections shrinks back once the wave has passed, while the ones
  // steady traffic keeps using stay. Returns how many went.
  std::size_t trim();
  std::size_t pipesInUse() const { return pipesOut_.load(); }
  ~BufferPool();

 private:
  BufferPool(std::size_t bufferSize, std::size_t keep, std::size_t pipeSize);
  void giveBack(std::unique_ptr<char[]> data);
  std::size_t size_;
  std::size_t keep_;
  std::size_t pipeSize_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
  std::vector<PipeFds> pipes_;
  // The fewest idle buffers and pipes since the last trim(): that many were not needed.
  std::size_t lowFree_ = 0, lowPipes_ = 0;
  std::atomic<std::size_t> buffersOut_{0}, pipesOut_{0};
};

struct RelayCallbacks {
  std::function<void(std::size_t)> uploaded;    // bytes client -> remote
  std::function<void(std::size_t)> downloaded;  // bytes remote -> client
};

// Both streams must belong to the calling coroutine's executor.
adapter::Task<void> relay(adapter::Stream& client, adapter::Stream& remote, BufferPool& pool,
                          const RelayCallbacks& callbacks);

}  // namespace engine::route
