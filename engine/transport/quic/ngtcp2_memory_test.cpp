// The allocator a QUIC connection gives ngtcp2: blocks keep their bytes through realloc, calloc
// zeroes and refuses sizes that overflow, and what the library never gave back is freed with the
// allocator (the leak checker of the sanitized test program sees any block left).
#include "engine/transport/quic/ngtcp2_memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace engine::transport {
namespace {

TEST(Ngtcp2Memory, HandsOutBlocksAndFreesThoseLeftWhenItGoes) {
  Ngtcp2Memory memory;
  const ngtcp2_mem* mem = memory.mem();
  void* given = mem->malloc(100, mem->user_data);
  ASSERT_NE(given, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(given) % alignof(std::max_align_t), 0u);
  std::memset(given, 0x5a, 100);
  mem->free(given, mem->user_data);
  mem->free(nullptr, mem->user_data);

  auto* zeroed = static_cast<unsigned char*>(mem->calloc(16, 8, mem->user_data));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  EXPECT_EQ(mem->calloc(std::numeric_limits<std::size_t>::max() / 2, 4, mem->user_data), nullptr);

  // Grown far enough to move: the bytes come along, and the block stays the allocator's.
  std::memcpy(zeroed, "kept across realloc", 20);
  auto* grown = static_cast<char*>(mem->realloc(zeroed, 1 << 20, mem->user_data));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "kept across realloc");
  void* fresh = mem->realloc(nullptr, 32, mem->user_data);
  ASSERT_NE(fresh, nullptr);

  mem->free(fresh, mem->user_data);
  // Blocks the library never gives back (`grown` too), as its frame pool can lose one.
  for (int i = 0; i < 3; ++i) ASSERT_NE(mem->malloc(112, mem->user_data), nullptr);
}

}  // namespace
}  // namespace engine::transport
