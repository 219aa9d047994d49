// Gives the memory of ended connections back to the system once they have passed: a short while
// after connections end, the relay pool drops the buffers and pipes that the remaining traffic
// did not take, and the heap's free pages go back (a wave of thousands of connections would
// otherwise stay in the process's resident memory until the next wave reuses it).
// Thread-safe. The owner stops it before the executors its rounds run on go away.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "engine/adapter/clock.h"
#include "engine/route/relay.h"

namespace engine::route {

class MemoryReturn : public std::enable_shared_from_this<MemoryReturn> {
 public:
  struct Deps {
    const adapter::Clock* clock = &adapter::systemClock();
    std::shared_ptr<BufferPool> pool;
    // Hands the heap's free memory back to the system (malloc_trim by default).
    std::function<void()> releaseHeap;
    // How long after an end the pool is trimmed; idle entries go after one or two such rounds.
    std::chrono::milliseconds after{2'000};
  };
  static std::shared_ptr<MemoryReturn> create(Deps deps);

  // Cancels a pending round; later ends start none.
  void stop();

  // Called once per ended connection, on its executor (where the round's timer then runs).
  void connectionEnded(boost::asio::any_io_executor ex);

 private:
  explicit MemoryReturn(Deps deps);
  void arm(boost::asio::any_io_executor ex);
  void round(boost::asio::any_io_executor ex);

  Deps deps_;
  std::mutex mu_;
  std::unique_ptr<adapter::Clock::Timer> timer_;
  bool armed_ = false;
  bool stopped_ = false;
  bool endedSince_ = false;  // connections ended since the last round
};

}  // namespace engine::route
