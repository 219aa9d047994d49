// Whether an executor runs its handlers one at a time: a strand, or an I/O context made for a
// single thread (concurrency hint 1), as the instance's I/O contexts are. Work placed on such an
// executor needs no strand of its own to keep its steps from running at the same time.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace engine::adapter {

bool runsOneAtATime(const boost::asio::any_io_executor& ex);

}  // namespace engine::adapter
