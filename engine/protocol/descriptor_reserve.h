// Keeps the I/O reactor's socket records together in memory. The reactor makes a record for each
// socket it is given the first time it runs short of free ones, and keeps every record it made
// for reuse until the reactor goes. Made one at a time during a wave of connections, the records
// land among the wave's other memory, and once the wave has passed each one keeps its page
// resident: thousands of pages the allocator cannot give back. Made here in batches, ahead of the
// connections that will use them, they sit side by side, and the pool holds about as many as the
// most connections an executor carried at once needed. The batches start small and double with
// what was made, up to a full one: an instance that carries a few connections makes a few records,
// and the first connection after the start does not wait for hundreds of sockets.
// Thread-safe; copies are not made (shared by pointer).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace engine::protocol {

class DescriptorReserve {
 public:
  struct Deps {
    // Has the reactor of `executor` make `count` records (opens and closes that many sockets on
    // it); returns how many it made (fewer when descriptors run out). Null: openAndClose.
    std::function<std::size_t(const boost::asio::any_io_executor& executor, std::size_t count)>
        make;
    std::size_t batch = 512;        // records made at a time at most
    std::size_t firstBatch = 32;    // records of the first batch (then as many as made so far)
    std::size_t perConnection = 2;  // sockets a connection registers (the accepted one, a dial)
  };
  DescriptorReserve(std::vector<boost::asio::any_io_executor> executors, Deps deps);

  // Told the connections executor `i` carries now; when their sockets come within half a batch
  // of the records made for it, the next batch is made there, on the caller's thread.
  void carrying(std::size_t i, std::size_t connections);
  // Records made for executor `i` so far.
  std::size_t made(std::size_t i) const;

  // Opens `count` TCP sockets on `executor` and closes them again; returns how many opened.
  static std::size_t openAndClose(const boost::asio::any_io_executor& executor, std::size_t count);

 private:
  std::vector<boost::asio::any_io_executor> executors_;
  Deps deps_;
  std::vector<std::atomic<std::size_t>> made_;
};

}  // namespace engine::protocol
