/*
 * Tests SpscRing, a bounded single-producer, single-consumer queue. Its write accepts only what
 * fits and returns that count. Its read and peek copy from the head, and peek leaves the items in
 * place. Its discard drops items from the head. One test checks refusal and the wrap on a single
 * thread. The other races a producer thread against a consumer.
 */
#include "qm-core/spsc_ring.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace qm_core {
namespace {

TEST(SpscRing, RefusesWhatDoesNotFitAndKeepsOrderAcrossTheWrap) {
  // Capacity 5: after four are written and three read, the second write must wrap past the end of
  // storage.
  SpscRing<int> ring(5);
  const std::vector<int> a{1, 2, 3, 4};
  EXPECT_EQ(ring.write(a), 4u);
  std::vector<int> out(3);
  EXPECT_EQ(ring.read(out), 3u);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
  const std::vector<int> b{5, 6, 7, 8, 9};
  EXPECT_EQ(ring.write(b), 4u);  // 4 was left: room for four more, 9 is refused
  EXPECT_EQ(ring.room(), 0u);
  std::vector<int> head(2);
  // peek copies the two oldest items without consuming them, so the following read still starts at
  // 4.
  EXPECT_EQ(ring.peek(head), 2u);
  EXPECT_EQ(head, (std::vector<int>{4, 5}));
  out.assign(9, 0);
  out.resize(ring.read(out));
  EXPECT_EQ(out, (std::vector<int>{4, 5, 6, 7, 8}));
  // On an empty ring, both read and discard return 0.
  EXPECT_EQ(ring.read(out), 0u);
  EXPECT_EQ(ring.discard(3), 0u);
}

// One producer and one consumer at full speed: every item arrives once, in order, whatever the
// interleaving (ThreadSanitizer checks the publication).
TEST(SpscRing, OneProducerAndOneConsumerPassEveryItemInOrder) {
  constexpr std::uint32_t kItems = 200000;
  // A prime capacity of 61, with batches of 1 to 17 and reads of 23, makes writes and reads cross
  // the wrap at ever-shifting offsets.
  SpscRing<std::uint32_t> ring(61);
  std::thread producer([&] {
    std::uint32_t next = 0;
    std::vector<std::uint32_t> batch;
    while (next < kItems) {
      batch.clear();
      // The batch length is 1 + next % 17, cut short so the last batch stops at kItems.
      for (std::uint32_t i = 0; i < 1 + next % 17 && next + i < kItems; ++i) batch.push_back(next + i);
      // `next` advances only by what was accepted, so refused items are rebuilt into the next
      // batch.
      next += static_cast<std::uint32_t>(ring.write(batch));
      if (ring.room() == 0) std::this_thread::yield();
    }
  });
  std::vector<std::uint32_t> got;
  got.reserve(kItems);
  std::vector<std::uint32_t> out(23);
  while (got.size() < kItems) {
    // n may be 0 while the producer has published nothing new, and only the first n slots of `out`
    // are valid.
    const std::size_t n = ring.read(out);
    got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    if (n == 0) std::this_thread::yield();
  }
  producer.join();
  for (std::uint32_t i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
}  // namespace qm_core
