#include "engine/protocol/connection_place.h"

#include <stdexcept>

namespace engine::protocol {

LeastLoadedPlaces::LeastLoadedPlaces(std::vector<boost::asio::any_io_executor> executors,
                                     std::shared_ptr<DescriptorReserve> reserve)
    : table_(std::make_shared<Table>()) {
  if (executors.empty()) throw std::invalid_argument("LeastLoadedPlaces: no executor");
  table_->reserve = std::move(reserve);
  table_->load = std::vector<std::atomic<std::size_t>>(executors.size());
  table_->executors = std::move(executors);
}

ConnectionPlace LeastLoadedPlaces::next() const {
  auto& load = table_->load;
  std::size_t best = 0;
  std::size_t least = load[0].load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < load.size() && least > 0; ++i) {
    std::size_t n = load[i].load(std::memory_order_relaxed);
    if (n < least) {
      best = i;
      least = n;
    }
  }
  const std::size_t carried = load[best].fetch_add(1, std::memory_order_relaxed) + 1;
  if (table_->reserve) table_->reserve->carrying(best, carried);
  // The hold keeps the table alive: a connection may end after the instance dropped its copy.
  std::shared_ptr<void> hold(nullptr, [table = table_, best](void*) {
    table->load[best].fetch_sub(1, std::memory_order_relaxed);
  });
  return {table_->executors[best], std::move(hold)};
}

std::size_t LeastLoadedPlaces::load(std::size_t i) const { return table_->load.at(i).load(); }

}  // namespace engine::protocol
