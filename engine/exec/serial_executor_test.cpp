// Which executors run their handlers one at a time: the connections placed on them go without a
// strand of their own, so a wrong "yes" would let a connection's steps run side by side.
#include "engine/exec/serial_executor.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace engine::adapter {
namespace {

namespace asio = boost::asio;

TEST(RunsOneAtATime, HoldsForStrandsAndSingleThreadContextsOnly) {
  asio::io_context single(1), shared, four(4);
  asio::thread_pool pool(2);
  const struct {
    const char* what;
    asio::any_io_executor ex;
    bool serial;
  } cases[] = {
      {"context for one thread", single.get_executor(), true},
      {"the same, its work tracked",
       asio::prefer(single.get_executor(), asio::execution::outstanding_work.tracked), true},
      {"context of the default hint", shared.get_executor(), false},
      {"context for four threads", four.get_executor(), false},
      {"strand on a shared context", asio::make_strand(shared.get_executor()), true},
      {"strand on a type-erased executor",
       asio::make_strand(asio::any_io_executor(shared.get_executor())), true},
      {"thread pool", pool.get_executor(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(runsOneAtATime(c.ex), c.serial) << c.what;
  pool.join();
}

}  // namespace
}  // namespace engine::adapter
