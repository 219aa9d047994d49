// The reserve of socket records: batches are made ahead of the sockets the connections carried
// will register, per executor, only as the counts reach new heights, starting small and doubling
// up to a full batch, and again after descriptors ran short; the real batch opens and closes its
// sockets and stops where descriptors run out.
#include "engine/protocol/descriptor_reserve.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <utility>
#include <vector>

#include "engine/protocol/connection_place.h"

namespace engine::protocol {
namespace {

namespace asio = boost::asio;

// Records the batches asked for: (executor index, count); makes `shortBy` fewer once when set.
struct ReserveBatches {
  explicit ReserveBatches(std::vector<boost::asio::any_io_executor> list)
      : executors(std::move(list)) {}
  std::vector<boost::asio::any_io_executor> executors;
  std::vector<std::pair<std::size_t, std::size_t>> asked;
  std::size_t shortBy = 0;
  DescriptorReserve::Deps deps(std::size_t batch, std::size_t first = 8) {
    DescriptorReserve::Deps d;
    d.batch = batch;
    d.firstBatch = first;
    d.make = [this](const boost::asio::any_io_executor& ex, std::size_t count) {
      std::size_t i = 0;
      while (executors[i] != ex) ++i;
      asked.emplace_back(i, count);
      return count - std::exchange(shortBy, 0);
    };
    return d;
  }
};

std::size_t openDescriptorCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(DescriptorReserve, BatchesStayAheadOfTheSocketsAndGrowOnlyWithNewHeights) {
  asio::io_context a, b;
  ReserveBatches batches({a.get_executor(), b.get_executor()});
  DescriptorReserve reserve(batches.executors, batches.deps(64));
  // The first connection finds a small batch made for it.
  reserve.carrying(0, 1);
  EXPECT_EQ(batches.asked, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 8}}));
  for (std::size_t n = 1; n <= 500; ++n) {
    reserve.carrying(0, n);
    ASSERT_GE(reserve.made(0), 2 * n + 4) << n;         // half the smallest batch still free
    ASSERT_LE(reserve.made(0), 2 * (2 * n) + 64) << n;  // never much more than the sockets need
  }
  // Each batch is as large as what was made before it, within the first and the full size.
  std::size_t before = 0;
  for (const auto& [executor, count] : batches.asked) {
    EXPECT_EQ(executor, 0u);
    EXPECT_EQ(count, std::clamp<std::size_t>(before, 8, 64)) << "after " << before;
    before += count;
  }
  const std::size_t atPeak = reserve.made(0);
  EXPECT_EQ(before, atPeak);
  // The wave passes and a smaller one comes: the records made serve it.
  for (std::size_t n = 500; n > 0; --n) reserve.carrying(0, n);
  for (std::size_t n = 1; n <= 400; ++n) reserve.carrying(0, n);
  EXPECT_EQ(reserve.made(0), atPeak);
  // Each executor has its own records.
  EXPECT_EQ(reserve.made(1), 0u);
  reserve.carrying(1, 1);
  EXPECT_EQ(batches.asked.back(), (std::pair<std::size_t, std::size_t>{1, 8}));
  EXPECT_EQ(reserve.made(1), 8u);
}

TEST(DescriptorReserve, ABatchCutShortCountsWhatWasMadeAndTheNextConnectionTriesAgain) {
  asio::io_context a;
  ReserveBatches batches({a.get_executor()});
  DescriptorReserve reserve(batches.executors, batches.deps(64));
  batches.shortBy = 6;
  reserve.carrying(0, 1);
  EXPECT_EQ(reserve.made(0), 2u);
  reserve.carrying(0, 1);
  EXPECT_EQ(reserve.made(0), 10u);
  EXPECT_EQ(batches.asked.size(), 2u);
}

TEST(DescriptorReserve, PlacesTellTheReserveTheCountOfTheExecutorChosen) {
  asio::io_context a, b;
  ReserveBatches batches({a.get_executor(), b.get_executor()});
  auto reserve = std::make_shared<DescriptorReserve>(batches.executors, batches.deps(8));
  LeastLoadedPlaces places(batches.executors, reserve);
  std::vector<ConnectionPlace> held;
  for (int i = 0; i < 20; ++i) held.push_back(places.next());
  // Ten connections on each: twenty sockets and half a batch free on each.
  EXPECT_GE(reserve->made(0), 24u);
  EXPECT_GE(reserve->made(1), 24u);
  EXPECT_LT(reserve->made(0), 32u);
}

TEST(DescriptorReserve, OpenAndCloseLeavesNoDescriptorAndStopsWhereTheyRunOut) {
  asio::io_context io;
  // The reactor's own descriptors come with the first socket.
  DescriptorReserve::openAndClose(io.get_executor(), 1);
  const std::size_t before = openDescriptorCount();
  EXPECT_EQ(DescriptorReserve::openAndClose(io.get_executor(), 200), 200u);
  EXPECT_EQ(openDescriptorCount(), before);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = before + 50;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::size_t got = DescriptorReserve::openAndClose(io.get_executor(), 200);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, 200u);
  EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
}  // namespace engine::protocol
