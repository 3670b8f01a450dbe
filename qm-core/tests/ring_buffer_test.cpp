/*
 * Tests RingBuffer, a fixed-capacity float queue. Its push keeps the newest samples and returns
 * how many stored samples it overwrote. Its pop copies the oldest samples into the destination and
 * returns how many it copied. Samples in a single push that never fit are not counted as
 * overwritten.
 */
#include "qm-core/ring_buffer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qm_core {
namespace {

std::vector<float> pop_all(RingBuffer& ring, std::size_t max) {
  // Prefilled with -1 so that slots pop never wrote would show, then trimmed to pop's count.
  std::vector<float> out(max, -1.0f);
  out.resize(ring.pop(out));
  return out;
}

TEST(RingBuffer, LongPushKeepsTheNewestAndCountsNoOverwrite) {
  RingBuffer ring(4);
  // Ten into capacity 4 keep 7..10. The six lost were never stored, so 0 is returned. Then 11..13
  // push out 7, 8 and 9, which counts 3.
  EXPECT_EQ(ring.push(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 0u);
  EXPECT_EQ(ring.len(), 4u);
  EXPECT_EQ(ring.push(std::vector<float>{11, 12, 13}), 3u);
  EXPECT_EQ(pop_all(ring, 8), (std::vector<float>{10, 11, 12, 13}));
}

TEST(RingBuffer, PartialOverwriteWrapsAndPopsInOrder) {
  RingBuffer ring(4);
  ring.push(std::vector<float>{1, 2, 3});
  // Three are stored and three pushed into capacity 4, so 1 and 2 are overwritten and 3..6 pop in
  // order across the wrap.
  EXPECT_EQ(ring.push(std::vector<float>{4, 5, 6}), 2u);
  EXPECT_EQ(pop_all(ring, 4), (std::vector<float>{3, 4, 5, 6}));
  EXPECT_EQ(ring.len(), 0u);
}

TEST(RingBuffer, PopFromEmptyLeavesDestinationUntouched) {
  RingBuffer ring(4);
  std::vector<float> dest{7, 7};
  EXPECT_EQ(ring.pop(dest), 0u);
  EXPECT_EQ(dest, (std::vector<float>{7, 7}));
}

TEST(RingBuffer, WrapsManyTimesWithoutLosingOrder) {
  RingBuffer ring(5);
  float next_in = 0, next_out = 0;
  for (int round = 0; round < 50; ++round) {
    // Push sizes of 1 to 4 and pop sizes of 2 to 4 change each round, so head and tail cross the
    // end of capacity 5 at many offsets.
    std::vector<float> in(static_cast<std::size_t>(round % 4 + 1));
    for (float& x : in) x = next_in++;
    ASSERT_EQ(ring.push(in), 0u);
    for (float x : pop_all(ring, static_cast<std::size_t>(round % 3 + 2))) ASSERT_EQ(x, next_out++);
    if (ring.len() > 3) {
      for (float x : pop_all(ring, 5)) ASSERT_EQ(x, next_out++);
    }
  }
}

// Capacity 0: push reports no overwrite, len stays 0 and pop leaves the destination untouched.
TEST(RingBuffer, ZeroCapacityStoresNothing) {
  RingBuffer ring(0);
  EXPECT_EQ(ring.push(std::vector<float>{1, 2, 3}), 0u);
  EXPECT_EQ(ring.len(), 0u);
  std::vector<float> dest(3, 9.0f);
  EXPECT_EQ(ring.pop(dest), 0u);
  EXPECT_EQ(dest[0], 9.0f);
}

}  // namespace
}  // namespace qm_core
