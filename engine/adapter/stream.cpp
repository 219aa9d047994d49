#include "engine/exec/coro_warnings.h"
#include "engine/adapter/stream.h"

#include <exception>
#include <stdexcept>

namespace engine::adapter {

Task<void> Stream::waitReadable() { co_return; }

Task<boost::asio::mutable_buffer> Stream::prepareWrite(std::size_t) {
  throw std::logic_error("the stream offers no write buffer");
  co_return boost::asio::mutable_buffer();
}

Task<void> Stream::commitWrite(std::size_t) {
  throw std::logic_error("the stream offers no write buffer");
  co_return;
}

Task<std::size_t> PacketConn::readBatchFrom(std::span<const boost::asio::mutable_buffer> bufs,
                                            std::span<std::size_t> sizes,
                                            std::span<Socksaddr> from) {
  if (bufs.empty() || sizes.empty() || from.empty()) co_return 0;
  sizes[0] = co_await readFrom(bufs[0], from[0]);
  co_return 1;
}

Task<void> PacketConn::writeBatchTo(std::span<const boost::asio::const_buffer> bufs,
                                    const Socksaddr& to) {
  std::exception_ptr first;
  for (const auto& b : bufs) {
    try {
      co_await writeTo(b, to);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace engine::adapter
