/*
 * Runs one frequency self-attention layer over T positions, with all intermediate buffers in
 * AttentionBuffers. linear_project quantises the QKV projection into b.qkv_s8 and returns its
 * scale e. pack_heads then rearranges each head's Q, K and V bytes into the layouts the tier
 * kernels read. For each head in turn, the tier's qk_scores writes int32 scores into scratch2,
 * softmax_int8 turns them into int8 probabilities, and qgemm_i32 overwrites scratch2 with the
 * products with V. scale_head must therefore consume scratch2 before the next head starts.
 * linear_residual finally adds the output projection of the concatenated heads into output.
 */
#include "qm-engine/high_quality/attention.hpp"

#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "qm-engine/high_quality/linear_layer.hpp"
#include "qm-engine/high_quality/simd_tier.hpp"
#include "qm-engine/high_quality/target.hpp"

namespace qm_engine::native {
namespace {

// 3 parts × 18 dimensions × 4 heads = 216 bytes per position.
constexpr std::int32_t kQkvWidth = 3 * kHeadDim * kAttentionHeads;  // 216

// Q, K and V of every head from the re-quantised projection, into the layouts the kernels read.
void pack_heads(const std::int8_t* qkv, std::int32_t T, AttentionBuffers& b) {
  // The V area is cleared first: per quad it takes 4 heads × 3 groups × 32 bytes = 384 bytes.
  // Lanes for dimensions 18..23 of group 2 are never written below, so they stay zero.
  std::memset(b.v_packed, 0, static_cast<std::size_t>(T / 4) * 384);
  constexpr std::size_t kGroups = kHeadDepth / 4;  // 5: depth 16..19 holds K values 16, 17 and two zeros
  const std::size_t quads = static_cast<std::size_t>(T / 4);
  for (std::int32_t h = 0; h < kAttentionHeads; ++h) {
    std::int8_t* qd = b.q_packed + static_cast<std::size_t>(h) * T * kHeadDepth;
    // K tiles take 8 keys per tile at 160 bytes (5 groups × 32), the same per-head stride
    // attention_forward uses. T is taken to be a multiple of 8 here, and of 4 for the V quads; the
    // frame uses 72.
    std::int8_t* kd = b.k_packed + static_cast<std::size_t>(h) * (T / 8) * 32 * kGroups;
    std::int8_t* vd = b.v_packed + static_cast<std::size_t>(h) * 3 * quads * 32;
    for (std::int32_t t = 0; t < T; ++t) {
      const std::int8_t* q = qkv + static_cast<std::size_t>(t) * kQkvWidth + 54 * h;
      const std::int8_t* k = q + kHeadDim;
      std::memcpy(qd + static_cast<std::size_t>(t) * kHeadDepth, q, kHeadDim);
      // Bytes 18 and 19 of each Q row are zeroed so the padding adds nothing to the 20-deep dot
      // products.
      qd[static_cast<std::size_t>(t) * kHeadDepth + 18] = qd[static_cast<std::size_t>(t) * kHeadDepth + 19] = 0;
      // Group g of a tile holds dimensions 4g..4g+3 of 8 keys, 4 bytes per key. For example, key t
      // = 11 goes to tile 1 (byte 160), slot 12 bytes in.
      std::int8_t* unit = kd + static_cast<std::size_t>(t / 8) * kGroups * 32 + 4 * (t % 8);
      for (std::size_t g = 0; g < 4; ++g) std::memcpy(unit + 32 * g, k + 4 * g, 4);
      unit[128] = k[16];
      unit[129] = k[17];
      unit[130] = unit[131] = 0;
    }
    // V with rows and columns exchanged: each 4-byte lane holds one head dimension at 4 positions.
    for (std::size_t quad = 0; quad < quads; ++quad) {
      // V of head h starts at 54h+36. v0 is the first of the 4 positions of this quad.
      const auto* v0 = reinterpret_cast<const std::uint8_t*>(qkv + (4 * quad) * kQkvWidth + 54 * h + 36);
      // Dimensions 0..15 by byte and word interleaves of the 4 rows, 16 and 17 one by one.
      __m128i row[4];
      // Each 16-byte load takes V dimensions 0..15 of one position, bytes 36..51 of the head, so
      // it stays inside the head's 54 bytes.
      for (int r = 0; r < 4; ++r) row[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v0 + r * kQkvWidth));
      // Interleaving bytes of row pairs and then 16-bit words gives, in each 4-byte lane, one
      // dimension at positions 4q..4q+3. The low halves cover dimensions 0..7 (group 0) and the
      // high halves 8..15 (group 1).
      const __m128i lo01 = _mm_unpacklo_epi8(row[0], row[1]), hi01 = _mm_unpackhi_epi8(row[0], row[1]);
      const __m128i lo23 = _mm_unpacklo_epi8(row[2], row[3]), hi23 = _mm_unpackhi_epi8(row[2], row[3]);
      std::int8_t* lanes0 = vd + quad * 32;
      // The groups are separate planes of quads*32 bytes, so group 1 starts quads*32 bytes after
      // group 0.
      std::int8_t* lanes1 = vd + (quads + quad) * 32;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes0), _mm_unpacklo_epi16(lo01, lo23));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes0 + 16), _mm_unpackhi_epi16(lo01, lo23));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes1), _mm_unpacklo_epi16(hi01, hi23));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes1 + 16), _mm_unpackhi_epi16(hi01, hi23));
      for (std::int32_t d = 16; d < kHeadDim; ++d) {
        const std::uint32_t lane = v0[d] | static_cast<std::uint32_t>(v0[kQkvWidth + d]) << 8 |
                                   static_cast<std::uint32_t>(v0[2 * kQkvWidth + d]) << 16 |
                                   static_cast<std::uint32_t>(v0[3 * kQkvWidth + d]) << 24;
        // Dimensions 16 and 17 go into group 2 at lanes 0 and 1 (d/8 = 2, d%8 = 0 or 1).
        std::memcpy(vd + (static_cast<std::size_t>(d / 8) * quads + quad) * 32 + 4 * (d % 8), &lane, 4);
      }
    }
  }
}

// One head's output: its T rows of products with V (stride kHeadRows) times f, into columns
// 18h..18h+17 of the concatenated heads.
QM_TARGET_AVX2 void scale_head(const std::int32_t* products, float f, std::int32_t T, float* dst) {
  const __m256 vf = _mm256_set1_ps(f);
  for (std::int32_t i = 0; i < T; ++i) {
    // Products have rows kHeadRows = 24 ints apart; columns 18..23 are ignored. Destination rows
    // are 72 floats, the width of the concatenated heads.
    const std::int32_t* o = products + static_cast<std::size_t>(i) * kHeadRows;
    float* d = dst + static_cast<std::size_t>(i) * 72;
    for (std::int32_t k = 0; k < 16; k += 8)
      _mm256_storeu_ps(d + k, _mm256_mul_ps(vf, _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(o + k)))));
    // The first 16 dimensions take two 8-wide conversions, and dimensions 16 and 17 are done one
    // at a time.
    for (std::int32_t k = 16; k < kHeadDim; ++k) d[k] = f * static_cast<float>(o[k]);
  }
}

QM_TARGET_AVX2 void add8(float* dst, const float* src, std::int32_t n) {
  std::int32_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, _mm256_add_ps(_mm256_loadu_ps(dst + i), _mm256_loadu_ps(src + i)));
  // This scalar loop covers the last n mod 8 elements.
  for (; i < n; ++i) dst[i] = dst[i] + src[i];
}

}  // namespace

void add_in_place(float* dst, const float* src, std::int32_t n) { add8(dst, src, n); }

void attention_forward(const LinearLayer& qkv, const LinearLayer& out_proj, const float* input, float* output,
                       AttentionBuffers& b, std::int32_t T, std::int8_t* scratch1, std::int32_t* scratch2) {
  // Only the int8 codes and the scale e are used below; the float copy of the projection is
  // written but not read here.
  const float e = linear_project(T, kQkvWidth, 72, input, qkv, b.qkv_s8, kQkvWidth, b.qkv_f32, kQkvWidth, scratch1).scale;
  pack_heads(b.qkv_s8, T, b);
  // The line below takes a code times e as its value. Under that reading, a Q·K code product is e²
  // times the real dot product, and the score factor adds the 1/sqrt(18) scaling.
  const float x = (e * e) * kScoreFactor;
  // Probabilities are quantised with a = 127. So dividing a P·V code product by 127 and
  // multiplying by e gives a float.
  const float f = e * (1.0f / 127.0f);
  const TierKernels& kernels = *SIMD_TIER.kernels;
  for (std::int32_t h = 0; h < kAttentionHeads; ++h) {
    // Per the header, the VNNI tiers flip Q's top bits in place. Each head's Q is read only by
    // this call.
    kernels.qk_scores(T, T, b.q_packed + static_cast<std::size_t>(h) * T * kHeadDepth,
           b.k_packed + static_cast<std::size_t>(h) * (T / 8) * 160, scratch2, T);
    softmax_int8(scratch2, T, T, x, b.softmax_row, b.probs_s8, 127.0f);
    // The products overwrite the scores in scratch2, one row of kHeadRows ints per position.
    kernels.qgemm_i32(T, kHeadRows, T, b.probs_s8, b.v_packed + static_cast<std::size_t>(h) * 3 * (T / 4) * 32,
                       scratch2, kHeadRows);
    // Head h's 18 output columns start at column 18h of head_concat.
    scale_head(scratch2, f, T, b.head_concat + kHeadDim * h);
  }
  // This adds the output projection into output. Callers may pass the same matrix as input, as the
  // block benchmark does.
  linear_residual(T, 72, 72, b.head_concat, out_proj, output, 72, scratch1);
}

}  // namespace qm_engine::native
