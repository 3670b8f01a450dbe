// qgemm_f32_add and qgemm_f32_absmax, tier 140 (AVX-512 F, BW, VL and VNNI).
#include "qm-engine/high_quality/qgemm_fused.hpp"
#include "qm-engine/high_quality/qgemm_vnni_core.hpp"

namespace qm_engine::native {

QM_TARGET_AVX512 void qgemm_f32_add_avx512vnni(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* xq,
                                               const std::int8_t* W, const float* cs, const float* off, float* out,
                                               std::int32_t ldo) {
  // run flips the top bit of every xq byte in place when M and K are positive, so xq must be
  // writable and differs after the call. AddFloat reads out before it adds, so out must already
  // hold values.
  AddFloat epi{{cs, off}, out, ldo};
  vnni512_core::run(M, N, K, xq, W, epi);
}

QM_TARGET_AVX512 void qgemm_f32_absmax_avx512vnni(std::int32_t M, std::int32_t N, std::int32_t K, std::int8_t* xq,
                                                  const std::int8_t* W, const float* cs, const float* off, float* y,
                                                  std::int32_t ldy, float* absmax) {
  // largest starts at zero, so absmax is 0 when N <= 0 or M is 0 and nothing is stored.
  StoreFloatAbsmax epi{{cs, off}, y, ldy, _mm256_setzero_ps()};
  // result() has to follow run, after every stored vector has passed through take.
  vnni512_core::run(M, N, K, xq, W, epi);
  *absmax = epi.result();
}

}  // namespace qm_engine::native
