/*
 * Two fatal exits for the quantised GEMM: each prints its reason to stderr and calls std::abort,
 * so neither returns to its caller.
 */
#include <cstdio>
#include <cstdlib>

#include "qm-engine/high_quality/quant.hpp"

namespace qm_engine::native {

void tile_abort() {
  std::fprintf(stderr,
               "fe_qgemm: GEMM dimension is not a multiple of the %dx%d tile; the scalar remainder kernel was "
               "removed. Aborting.\n",
               8, 8);
  std::abort();
}

void row_limit_abort(std::int32_t rows) {
  // Both values are cast to int to match the %d conversions.
  std::fprintf(stderr, "fe_qgemm: layer of %d rows exceeds the %d rows of the per-row arrays. Aborting.\n",
               static_cast<int>(rows), static_cast<int>(kMaxLayerRows));
  std::abort();
}

}  // namespace qm_engine::native
