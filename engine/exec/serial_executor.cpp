#include "engine/exec/serial_executor.h"

#include <memory>
#include <typeinfo>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace engine::adapter {

namespace asio = boost::asio;

namespace {

// The executor an any_io_executor holds, when it is a `T`. (Boost 1.74's target() casts without
// looking at the type.)
template <typename T>
const T* targetOf(const asio::any_io_executor& ex) {
  return ex.target_type() == typeid(T) ? ex.target<T>() : nullptr;
}

// The I/O context behind an executor of one, whichever properties (blocking, relationship,
// outstanding work) were required of it.
template <unsigned... Bits>
asio::io_context* contextOf(const asio::any_io_executor& ex,
                            std::integer_sequence<unsigned, Bits...>) {
  asio::io_context* found = nullptr;
  ((found = found ? found : [&]() -> asio::io_context* {
     const auto* t =
         targetOf<asio::io_context::basic_executor_type<std::allocator<void>, Bits>>(ex);
     return t ? &t->context() : nullptr;
   }()),
   ...);
  return found;
}

}  // namespace

bool runsOneAtATime(const asio::any_io_executor& ex) {
  if (targetOf<asio::strand<asio::any_io_executor>>(ex) != nullptr ||
      targetOf<asio::strand<asio::io_context::executor_type>>(ex) != nullptr)
    return true;
  asio::io_context* io = contextOf(ex, std::make_integer_sequence<unsigned, 8>{});
  // The scheduler keeps the hint the context was made with; 1 promises a single running thread.
  return io != nullptr && asio::use_service<asio::detail::scheduler>(*io).concurrency_hint() == 1;
}

}  // namespace engine::adapter
