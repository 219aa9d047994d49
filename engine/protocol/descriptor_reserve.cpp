#include "engine/protocol/descriptor_reserve.h"

#include <boost/asio/ip/tcp.hpp>
#include <utility>

namespace engine::protocol {

DescriptorReserve::DescriptorReserve(std::vector<boost::asio::any_io_executor> executors, Deps deps)
    : executors_(std::move(executors)), deps_(std::move(deps)), made_(executors_.size()) {
  if (!deps_.make) deps_.make = &DescriptorReserve::openAndClose;
  if (deps_.batch == 0) deps_.batch = 1;
}

void DescriptorReserve::carrying(std::size_t i, std::size_t connections) {
  // The batch is made while half of one is still free, so the sockets of the connections that
  // come meanwhile find records and make none of their own.
  const std::size_t wanted = connections * deps_.perConnection + deps_.batch / 2;
  std::size_t made = made_[i].load(std::memory_order_relaxed);
  while (wanted > made) {
    // One thread makes each batch; another one coming meanwhile sees the count already raised.
    if (!made_[i].compare_exchange_weak(made, made + deps_.batch, std::memory_order_relaxed))
      continue;
    std::size_t got = deps_.make(executors_[i], deps_.batch);
    // Descriptors ran short: the count stays where the records are, and the next connection
    // tries again.
    if (got < deps_.batch) made_[i].fetch_sub(deps_.batch - got, std::memory_order_relaxed);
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
