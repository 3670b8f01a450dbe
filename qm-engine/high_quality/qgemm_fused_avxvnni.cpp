// qgemm_f32_add and qgemm_f32_absmax, tier 130 (AVX-VNNI; also built with the EVEX dot product for tests).
#include "qm-engine/high_quality/qgemm_evex.hpp"
#include "qm-engine/high_quality/qgemm_fused.hpp"
#include "qm-engine/high_quality/qgemm_vnni_core.hpp"

namespace qm_engine::native {

// The name goes through QM_AVXVNNI_NAME because this source is also built as the test copy
// declared in qgemm_evex.hpp, with the EVEX dot product.
QM_TARGET_AVXVNNI void QM_AVXVNNI_NAME(qgemm_f32_add_avxvnni)(std::int32_t M, std::int32_t N, std::int32_t K,
                                                              std::int8_t* xq, const std::int8_t* W, const float* cs,
                                                              const float* off, float* out, std::int32_t ldo) {
  AddFloat epi{{cs, off}, out, ldo};
  // For any epilogue other than StoreSums, vnni256_core takes the depth at run time instead of as
  // a constant. Every row block is 8 rows here, so only AddFloat::store runs.
  vnni256_core::run(M, N, K, xq, W, epi);
}

QM_TARGET_AVXVNNI void QM_AVXVNNI_NAME(qgemm_f32_absmax_avxvnni)(std::int32_t M, std::int32_t N, std::int32_t K,
                                                                 std::int8_t* xq, const std::int8_t* W, const float* cs,
                                                                 const float* off, float* y, std::int32_t ldy,
                                                                 float* absmax) {
  // The zero start makes absmax 0 when nothing is written. This core calls only the 8-lane store,
  // so each value reaches largest through a single take.
  StoreFloatAbsmax epi{{cs, off}, y, ldy, _mm256_setzero_ps()};
  // Columns past the 12- and 8-column blocks call tile_abort, because kSingleVectors is false for
  // this epilogue.
  vnni256_core::run(M, N, K, xq, W, epi);
  *absmax = epi.result();
}

}  // namespace qm_engine::native
