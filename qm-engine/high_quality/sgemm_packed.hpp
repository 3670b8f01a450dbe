#pragma once
// A small single-precision matrix product with packed weights, for the two float layers of the
// network (the patch encoder): C (M x N) = A (M x K, row stride lda) times B transposed, B given as
// 8-row panels (panel q, column k: the 8 values of B rows 8q..8q+7, see pack_f32_panels).
//
// Blocks of 8 rows of A against one panel keep their 8 x 8 sums in registers, starting from the
// panel's bias (or zero) and adding one fused multiply-add per k. Rows and columns beyond whole
// blocks are summed from zero in k order and then added to C after C received its bias. No
// alignment is needed.
#include <cstdint>

namespace qm_engine::native {

// C = A * B^T + bias (bias added to every row).
void sgemm_packed_bias(std::int32_t m, std::int32_t n, std::int32_t k, const float* a, std::int32_t lda,
                       const float* packed_b, const float* bias, float* c, std::int32_t ldc);

// C = A * B^T when accumulate is 0; for any other value (NaN included) C += A * B^T.
void sgemm_packed(std::int32_t m, std::int32_t n, std::int32_t k, const float* a, std::int32_t lda,
                  const float* packed_b, float accumulate, float* c, std::int32_t ldc);

}  // namespace qm_engine::native
