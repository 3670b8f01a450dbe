/*
 * Allocates the state block with kStateAlign alignment, zero-fills it, constructs it in place, and
 * releases it with std::free.
 */
#include "qm-engine/high_quality/state.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace qm_engine::native {

FeMediumState* alloc_state_block() {
  void* memory = std::aligned_alloc(kStateAlign, sizeof(FeMediumState));
  if (!memory) return nullptr;
  std::memset(memory, 0, sizeof(FeMediumState));
  return new (memory) FeMediumState;
}

void free_state_block(FeMediumState* state) { std::free(state); }

}  // namespace qm_engine::native
