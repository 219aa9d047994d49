// Where an inbound's accepted TCP connection runs, as the instance chooses it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "engine/protocol/descriptor_reserve.h"

namespace engine::protocol {

// The executor a connection runs on from its handshake to its close, and a hold on that place
// the connection keeps for as long as it lasts: whoever chose the place counts the connections
// it carries by these holds.
struct ConnectionPlace {
  boost::asio::any_io_executor executor;
  std::shared_ptr<void> hold;
};

// Asked once per accepted connection, after its accept.
using ConnectionPlaceSource = std::function<ConnectionPlace()>;

// Spreads connections over a few executors (one per I/O thread): each goes to the one that
// carries the fewest at that moment, the first on a tie. Connections spread over the threads as
// they add up, while one that comes alone stays on the first (where the listeners accept) instead
// of waking another thread. Copies share their counts; safe to use from any thread.
// A reserve, when given, is told each executor's count as it grows (its indexes are the list's).
class LeastLoadedPlaces {
 public:
  explicit LeastLoadedPlaces(std::vector<boost::asio::any_io_executor> executors,
                             std::shared_ptr<DescriptorReserve> reserve = nullptr);
  ConnectionPlace next() const;
  // Connections holding a place on executor `i`.
  std::size_t load(std::size_t i) const;

 private:
  struct Table {
    std::vector<boost::asio::any_io_executor> executors;
    std::vector<std::atomic<std::size_t>> load;
    std::shared_ptr<DescriptorReserve> reserve;
  };
  std::shared_ptr<Table> table_;
};

}  // namespace engine::protocol
