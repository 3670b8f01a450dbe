/*
 * Defines the two scratch objects and pre-touches them, writing one byte at each page start,
 * capped by the object's size.
 */
#include "qm-engine/high_quality/kernel_scratch.hpp"

namespace qm_engine::native {

QgemmScratch QGEMM_SCRATCH;
GruAvx2Scratch GRU_AVX2_SCRATCH;

namespace {

void touch_pages(void* object, std::size_t object_bytes, std::size_t pages) {
  auto* bytes = static_cast<volatile unsigned char*>(object);
  for (std::size_t i = 0; i < pages; ++i) {
    const std::size_t at = i * kPageBytes;
    if (at >= object_bytes) break;  // never beyond the object
    // The volatile write cannot be dropped, so each page really faults in.
    bytes[at] = 0;
  }
}

}  // namespace

void pretouch_scratch() {
  touch_pages(&QGEMM_SCRATCH, sizeof QGEMM_SCRATCH, kQgemmPretouchPages);
  touch_pages(&GRU_AVX2_SCRATCH, sizeof GRU_AVX2_SCRATCH, kGruPretouchPages);
}

}  // namespace qm_engine::native
