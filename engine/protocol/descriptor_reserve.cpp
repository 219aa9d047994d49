#include "engine/protocol/descriptor_reserve.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <utility>

namespace engine::protocol {

DescriptorReserve::DescriptorReserve(std::vector<boost::asio::any_io_executor> executors, Deps deps)
    : executors_(std::move(executors)), deps_(std::move(deps)), made_(executors_.size()) {
  if (!deps_.make) deps_.make = &DescriptorReserve::openAndClose;
  if (deps_.batch == 0) deps_.batch = 1;
  deps_.firstBatch = std::clamp<std::size_t>(deps_.firstBatch, 1, deps_.batch);
}

void DescriptorReserve::carrying(std::size_t i, std::size_t connections) {
  std::size_t made = made_[i].load(std::memory_order_relaxed);
  for (;;) {
    const std::size_t batch = std::clamp(made, deps_.firstBatch, deps_.batch);
    // The batch is made while half of it is still free, so the sockets of the connections that
    // come meanwhile find records and make none of their own.
    if (connections * deps_.perConnection + batch / 2 <= made) return;
    // One thread makes each batch; another one coming meanwhile sees the count already raised.
    if (!made_[i].compare_exchange_weak(made, made + batch, std::memory_order_relaxed)) continue;
    std::size_t got = deps_.make(executors_[i], batch);
    // Descriptors ran short: the count stays where the records are, and the next connection
    // tries again.
    if (got < batch) made_[i].fetch_sub(batch - got, std::memory_order_relaxed);
    return;
  }
}

std::size_t DescriptorReserve::made(std::size_t i) const {
  return made_.at(i).load(std::memory_order_relaxed);
}

std::size_t DescriptorReserve::openAndClose(const boost::asio::any_io_executor& executor,
                                            std::size_t count) {
  std::vector<boost::asio::ip::tcp::socket> sockets;
  sockets.reserve(count);
  boost::system::error_code ec;
  for (std::size_t i = 0; i < count; ++i) {
    boost::asio::ip::tcp::socket s(executor);
    s.open(boost::asio::ip::tcp::v4(), ec);
    if (ec) break;
    sockets.push_back(std::move(s));
  }
  return sockets.size();
}

}  // namespace engine::protocol
