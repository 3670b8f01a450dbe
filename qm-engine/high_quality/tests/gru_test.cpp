/*
 * Checks the int8 GRU step of one attention block against two references. The first is a
 * unit-by-unit scalar step built from the same quantised operands, which every runnable tier and
 * the directly called member must match bit for bit. The second is a plain double-precision GRU on
 * the dequantised weights, which the AVX2 step must track within 30 dB SNR. The rational tanh and
 * sigmoid that the step relies on are checked first against std::tanh. State carries from frame to
 * frame in each step test, so a mismatch in one frame also shows in the next.
 */
#include "qm-engine/high_quality/gru.hpp"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "qm-engine/high_quality/testing/fe_blob.hpp"
#include "kernel_reference.hpp"
#include "qm-engine/high_quality/testing/native_test_support.hpp"
#include "qm-engine/high_quality/quant.hpp"
#include "qm-engine/high_quality/rational_tanh.hpp"
#include "qm-engine/high_quality/tile_layout.hpp"

namespace qm_engine::native {
namespace {

using testing_support::BlobVariant;
using testing_support::can_run;
using testing_support::make_fe_blob;
using testing_support::random_floats;
using testing_support::ScopedTier;

// Each block holds 72 positions of 72 hidden units, 5184 values in all, and its three gates use 3
// × 72 = 216 weight rows.
constexpr std::int32_t kH = 72;
constexpr std::int32_t kPositions = 72;
constexpr std::int32_t kN = kH * kPositions;

// Rounds to nearest even, so an expected state value can be compared bit for bit with the half the
// kernel stores.
QM_TARGET_AVX2 Half to_half(float x) { return static_cast<Half>(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT)); }

// From 5.3 on the function returns exactly ±1, while at 3 it still lies below 1.
TEST(RationalTanh, KnownValuesAndClamps) {
  EXPECT_EQ(rational_tanh(0.0f), 0.0f);
  EXPECT_EQ(rational_tanh(5.3f), 1.0f);
  EXPECT_EQ(rational_tanh(-5.3f), -1.0f);
  EXPECT_EQ(rational_tanh(1e9f), 1.0f);
  EXPECT_EQ(rational_tanh(-1e9f), -1.0f);
  EXPECT_LT(rational_tanh(3.0f), 1.0f);
}

// Over [-6, 6] in steps of 1/32 it stays within 5e-4 of tanh, the sigmoid follows 0.5 +
// 0.5·tanh(x/2), and odd symmetry holds exactly, not just within the tolerance.
TEST(RationalTanh, FollowsTanhAndMatchesTheSigmoid) {
  for (float x = -6.0f; x <= 6.0f; x += 1.0f / 32) {
    EXPECT_NEAR(rational_tanh(x), std::tanh(static_cast<double>(x)), 5e-4) << x;
    EXPECT_NEAR(rational_sigmoid(x), 0.5f + 0.5f * rational_tanh(x / 2), 5e-4f) << x;
    EXPECT_EQ(rational_tanh(-x), -rational_tanh(x)) << x;
  }
}

// Random weights with seed 7, loaded on construction and freed on destruction; a failed load is
// reported but does not stop the test.
struct LoadedModel {
  std::vector<std::uint8_t> blob = make_fe_blob(BlobVariant::Random, 7);
  FeMediumModel model;
  LoadedModel() { EXPECT_EQ(load_weights(model, blob.data(), static_cast<std::uint32_t>(blob.size())), 0); }
  ~LoadedModel() { free_weights(model); }
};

// The step written out one unit at a time from the quantised operands.
void reference_step(const GruAttentionBlock& b, const float* x, std::vector<Half>& state, std::vector<float>& out) {
  std::vector<std::int8_t> x8(kN), h8(kN);
  const QuantParams px = quantize_activations(x, kN, x8.data());
  const QuantParams ph = quantize_hidden_fp16(state.data(), kN, h8.data());
  // Per-row factors for the 216 gate rows: s is the row's weight scale times the activation scale,
  // and t = row_sum·(128 − zero_point)·s, so s·acc + t equals s·Σw·(q + 128 − zero_point) for the
  // signed sum acc below.
  float s_ih[216], t_ih[216], s_hh[216], t_hh[216];
  for (int j = 0; j < 216; ++j) {
    s_ih[j] = b.input_scales[j] * px.scale;
    s_hh[j] = b.recurrent_scales[j] * ph.scale;
    t_ih[j] = static_cast<float>(b.input_row_sums[j]) * (static_cast<float>(128 - px.zero_point) * s_ih[j]);
    t_hh[j] = static_cast<float>(b.recurrent_row_sums[j]) * (static_cast<float>(128 - ph.zero_point) * s_hh[j]);
  }
  // One gate row at one position: an exact integer dot product, dequantised with a single fma so
  // that its rounding matches the kernels.
  auto side = [&](const std::int8_t* w, const std::int8_t* q, const float* s, const float* t, int m, int row) {
    const std::int32_t acc = testing_support::reference_sum(w, row, kH, q + m * kH);
    return std::fma(s[row], static_cast<float>(acc), t[row]);
  };
  out.assign(kN, 0.0f);
  for (int m = 0; m < kPositions; ++m)
    for (int j = 0; j < kH; ++j) {
      auto gx = [&](int row) { return side(b.input_weights, x8.data(), s_ih, t_ih, m, row); };
      auto gh = [&](int row) { return side(b.recurrent_weights, h8.data(), s_hh, t_hh, m, row); };
      // The reset and update gates add the recurrent part, the input part and the combined bias in
      // this order; float addition is not associative, so another order could change bits that the
      // memcmp compares.
      const float r = rational_sigmoid((gh(j) + gx(j)) + b.bias_sum[j]);
      const float z = rational_sigmoid((gh(kH + j) + gx(kH + j)) + b.bias_sum[kH + j]);
      // The candidate keeps its two biases apart: the recurrent part a is scaled by r before the
      // input part c is added, giving n = tanh(a·r + c).
      const float a = gh(2 * kH + j) + b.recurrent_bias[2 * kH + j];
      const float c = b.input_bias[2 * kH + j] + gx(2 * kH + j);
      const float n = rational_tanh(std::fma(a, r, c));
      const float h = half_to_float(state[m * kH + j]);
      // h' = n + z·(h − n), which is (1 − z)·n + z·h, in one fma; out keeps the float and the
      // state keeps its rounded half.
      const float hn = std::fma(h - n, z, n);
      out[m * kH + j] = hn;
      state[m * kH + j] = to_half(hn);
    }
}

// A plain float GRU on the dequantised weights, no activation quantisation.
void float_step(const GruAttentionBlock& b, const float* x, std::vector<float>& h, std::vector<float>& out) {
  // Dequantised weight q·scale, read through the tile layout and kept in double.
  auto w = [&](const std::int8_t* q, const float* s, int row, int k) {
    return static_cast<double>(q[tile_index(row, k, kH)]) * s[row];
  };
  auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  out.assign(kN, 0.0f);
  for (int m = 0; m < kPositions; ++m)
    for (int j = 0; j < kH; ++j) {
      double gi[3], gr[3];
      for (int g = 0; g < 3; ++g) {
        const int row = g * kH + j;
        gi[g] = b.input_bias[row];
        gr[g] = b.recurrent_bias[row];
        for (int k = 0; k < kH; ++k) {
          gi[g] += w(b.input_weights, b.input_scales, row, k) * x[m * kH + k];
          gr[g] += w(b.recurrent_weights, b.recurrent_scales, row, k) * h[m * kH + k];
        }
      }
      // Rows come in gate order r, z, n; h stays float here while the engine keeps halves, which
      // is one of the differences the SNR bound allows for.
      const double r = sig(gi[0] + gr[0]), z = sig(gi[1] + gr[1]);
      const double n = std::tanh(gi[2] + r * gr[2]);
      out[m * kH + j] = static_cast<float>((1 - z) * n + z * h[m * kH + j]);
    }
  h = out;
}

// One run of the step: the tier bound for it and, optionally, a step function called directly
// instead of through gru_forward.
struct TierCase {
  std::int32_t tier;
  GruStepFn member;  // null: the tier's own member through gru_forward
  bool runnable;
};

// The fourth case calls gru_step_avxvnni_evex with the AVX-VNNI tier bound, but it runs only where
// the AVX-512 VNNI tier can run.
std::vector<TierCase> tier_cases() {
  return {{kTierAvx2, nullptr, can_run(kTierAvx2)},
          {kTierAvxVnni, nullptr, can_run(kTierAvxVnni)},
          {kTierAvx512Vnni, nullptr, can_run(kTierAvx512Vnni)},
          {kTierAvxVnni, gru_step_avxvnni_evex, can_run(kTierAvx512Vnni)}};
}

// Block 1 over four frames of new inputs in [-2, 1.5]; out and the half state must equal the
// reference step's bytes in every frame.
TEST(GruForward, EveryTierMatchesTheUnitByUnitStepOverSeveralFrames) {
  LoadedModel l;
  const GruAttentionBlock& block = l.model.blocks[1];
  for (const TierCase& c : tier_cases()) {
    if (!c.runnable) continue;
    ScopedTier tier(c.tier);
    std::vector<Half> state(kN, 0), ref_state(kN, 0);
    std::vector<float> out(kN), ref_out;
    std::vector<std::int8_t> scratch(2 * kN);
    for (std::uint32_t frame = 0; frame < 4; ++frame) {
      const std::vector<float> x = random_floats(kN, 100 + frame, -2.0f, 1.5f);
      if (c.member) {
        // The test build of a member: drive it with the factors gru_forward would pass.
        std::vector<Half> probe = state;
        // gru_forward runs on a copy only to fill GRU_ROW_FACTORS for this frame's input and
        // state; the member then starts from the unchanged state, with operands quantised here.
        gru_forward(block, x.data(), probe.data(), out.data(), kPositions, scratch.data());
        std::vector<std::int8_t> x8(kN), h8(kN);
        quantize_activations(x.data(), kN, x8.data());
        quantize_hidden_fp16(state.data(), kN, h8.data());
        const GruRowFactors& f = GRU_ROW_FACTORS;
        c.member(kPositions, kH, x8.data(), kH, h8.data(), kH, block.input_weights, block.recurrent_weights,
                 f.input_scale, f.input_offset, f.recurrent_scale, f.recurrent_offset, block.bias_sum,
                 block.bias_sum + kH, block.input_bias + 2 * kH, block.recurrent_bias + 2 * kH, state.data(), kH,
                 out.data(), kH);
      } else {
        gru_forward(block, x.data(), state.data(), out.data(), kPositions, scratch.data());
      }
      reference_step(block, x.data(), ref_state, ref_out);
      ASSERT_EQ(0, std::memcmp(out.data(), ref_out.data(), kN * sizeof(float))) << c.tier << " frame " << frame;
      ASSERT_EQ(state, ref_state) << c.tier << " frame " << frame;
    }
  }
}

// Block 2 on the AVX2 tier, over six frames that start from a zero state.
TEST(GruForward, ZeroStateIsStoredAsMinus128AndOutputTracksAFloatGru) {
  LoadedModel l;
  ScopedTier tier(kTierAvx2);
  const GruAttentionBlock& block = l.model.blocks[2];
  std::vector<Half> state(kN, 0);
  std::vector<float> h(kN, 0.0f), out(kN), ref;
  std::vector<std::int8_t> scratch(2 * kN);
  double err = 0, sig = 0;
  for (std::uint32_t frame = 0; frame < 6; ++frame) {
    const std::vector<float> x = random_floats(kN, 300 + frame, -1.5f, 1.5f);
    gru_forward(block, x.data(), state.data(), out.data(), kPositions, scratch.data());
    // After the first frame the second half of scratch holds the hidden codes, and an all-zero
    // state must quantise to -128 in every one.
    if (frame == 0) {
      for (int i = 0; i < kN; ++i) ASSERT_EQ(scratch[kN + i], -128) << i;  // tier 120 leaves the codes as stored
    }
    float_step(block, x.data(), h, ref);
    // Error and signal add up over all six frames, so the bound also covers drift as the two
    // states diverge.
    for (int i = 0; i < kN; ++i) {
      err += (out[i] - ref[i]) * (out[i] - ref[i]);
      sig += ref[i] * ref[i];
      // The stored state is exactly the output rounded to half.
      ASSERT_EQ(state[i], to_half(out[i]));
    }
  }
  EXPECT_GT(10 * std::log10(sig / err), 30.0);  // the int8 step tracks the float GRU
}

}  // namespace
}  // namespace qm_engine::native
