// qgemm_i32, tier 130 (AVX-VNNI; also built with the EVEX dot product for tests): exact 32-bit sums, no epilogue.
#include "qm-engine/high_quality/qgemm.hpp"
#include "qm-engine/high_quality/qgemm_evex.hpp"
#include "qm-engine/high_quality/qgemm_vnni_core.hpp"

namespace qm_engine::native {

QM_TARGET_AVXVNNI void QM_AVXVNNI_NAME(qgemm_i32_avxvnni)(std::int32_t M, std::int32_t N, std::int32_t K,
                                                          std::int8_t* A, const std::int8_t* W, std::int32_t* C,
                                                          std::int32_t ldc) {
  StoreSums epi{C, ldc};
  vnni256_core::run(M, N, K, A, W, epi);
}

}  // namespace qm_engine::native
