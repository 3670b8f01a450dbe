// qgemm_i32, tier 120 (AVX2 and FMA): exact 32-bit sums, no epilogue.
#include "qm-engine/high_quality/qgemm.hpp"
#include "qm-engine/high_quality/qgemm_avx2_core.hpp"

namespace qm_engine::native {

QM_TARGET_AVX2 void qgemm_i32_avx2(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* A, const std::int8_t* W,
                                   std::int32_t* C, std::int32_t ldc) {
  StoreSums epi{C, ldc};
  avx2_core::run(M, N, K, A, W, epi);
}

}  // namespace qm_engine::native
