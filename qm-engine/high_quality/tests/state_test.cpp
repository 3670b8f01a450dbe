/*
 * Checks the per-stream state block. alloc_state_block returns kStateBytes of zeroed memory on a
 * 64-byte boundary, and free_state_block releases it as the unique_ptr deleter. Each named region
 * sits at a fixed byte offset from the block's start. Pinning these offsets makes any change in a
 * region's size or order show up here.
 */
#include "qm-engine/high_quality/state.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace qm_engine::native {
namespace {

TEST(FeMediumState, BlockIsZeroFilledAndAligned) {
  std::unique_ptr<FeMediumState, void (*)(FeMediumState*)> state(alloc_state_block(), free_state_block);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(state.get()) % 64, 0u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(state.get());
  std::size_t nonzero = 0;
  for (std::size_t i = 0; i < kStateBytes; ++i) nonzero += bytes[i] != 0;
  EXPECT_EQ(nonzero, 0u);
}

TEST(FeMediumState, RegionsSeenFromTheBlock) {
  std::unique_ptr<FeMediumState, void (*)(FeMediumState*)> state(alloc_state_block(), free_state_block);
  ASSERT_NE(state, nullptr);
  const auto base = reinterpret_cast<std::uintptr_t>(state.get());
  // Gives the byte offset of a region pointer from the start of the block.
  const auto at = [&](const void* p) { return reinterpret_cast<std::uintptr_t>(p) - base; };
  EXPECT_EQ(at(winograd_products(*state)), 218624u);
  EXPECT_EQ(at(winograd_inputs(*state)), 218624u + 98304u);
  // probs_s8 is 5184 bytes long and ends 122400 bytes past the Winograd products.
  EXPECT_EQ(at(state->attention_scratch.attention.probs_s8) + 5184, 218624u + 122400u);
  EXPECT_EQ(at(state->gru_hidden[3]) + 5184 * 2, at(state->scratch1));
  // spectrum_im is the last region: 512 elements past its start is the end of the block.
  EXPECT_EQ(at(state->spectrum_im + 512), kStateBytes);
  // The reset after warm-up covers history and overlap_tail exactly.
  EXPECT_EQ(at(state->overlap_tail + 704), kStreamStateBytes);
}

}  // namespace
}  // namespace qm_engine::native
