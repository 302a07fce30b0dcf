// What a burst of freed memory leaves in the allocator goes back to the
// system when it is much.
#include "util/memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace util_memory_test {

TEST(TrimFreedMemory, GivesBackWhatABurstOfConnectionsLeft) {
  // Blocks of a connection's buffers' size, then one kept after them, so
  // that their memory cannot go back by itself from the heap's top.
  constexpr std::size_t kBlock = 16 * 1024;
  constexpr std::size_t kBlocks = 2048;  // 32 MiB
  std::vector<std::unique_ptr<char[]>> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    for (std::size_t at = 0; at < kBlock; at += 4096) blocks.back()[at] = 1;  // resident
  }
  auto fence = std::make_unique<char[]>(64);
  fence[0] = 1;
  blocks.clear();

  const std::int64_t before = util::resident_bytes();
  util::trim_freed_memory();
  const std::int64_t after = util::resident_bytes();
  EXPECT_GE(before - after, std::int64_t{16} << 20) << before << " → " << after;
}

}  // namespace util_memory_test
