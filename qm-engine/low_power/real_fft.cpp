/*
 * Wraps a pair of single-precision FFTW plans for 512-point real transforms, each bound to its own
 * zero-filled buffers from fftwf_malloc. create allocates the buffers, plans both directions under
 * a process-wide lock and reports the first failure. The span accessors expose the buffers as
 * floats or std::complex<float>, and forward and inverse only execute the fixed plans. Everything
 * lives in a heap-held Plans object, so the buffer addresses the plans were made for stay put when
 * a RealFft512 is moved.
 */
#include "qm-engine/low_power/real_fft.hpp"

#include <cstring>
#include <mutex>

#include <fftw3.h>

namespace qm_engine {
namespace {

// FFTW's planner keeps process-wide state: making and destroying plans is serialised. Executing a plan
// needs no lock.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

template <class T>
struct FftwFree {
  void operator()(T* p) const { fftwf_free(p); }
};
template <class T>
using FftwBuffer = std::unique_ptr<T, FftwFree<T>>;

template <class T>
FftwBuffer<T> allocate(std::size_t count) {
  auto* p = static_cast<T*>(fftwf_malloc(sizeof(T) * count));
  // On failure the null pointer is wrapped as an empty owner, and create turns it into an
  // out-of-memory error.
  if (p != nullptr) std::memset(p, 0, sizeof(T) * count);
  return FftwBuffer<T>(p);
}

}  // namespace

struct RealFft512::Plans {
  FftwBuffer<float> forward_in = allocate<float>(kPoints);
  FftwBuffer<fftwf_complex> forward_out = allocate<fftwf_complex>(kBins);
  FftwBuffer<fftwf_complex> inverse_in = allocate<fftwf_complex>(kBins);
  FftwBuffer<float> inverse_out = allocate<float>(kPoints);
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;

  // The plans are destroyed under the planner lock; the buffers are freed afterwards, as the
  // members are destroyed.
  ~Plans() {
    std::lock_guard lock(planner_mutex());
    if (forward != nullptr) fftwf_destroy_plan(forward);
    if (inverse != nullptr) fftwf_destroy_plan(inverse);
  }
};

qm_core::Result<RealFft512> RealFft512::create() {
  auto plans = std::make_unique<Plans>();
  if (!plans->forward_in || !plans->forward_out) return qm_core::fail("forward FFT failed: out of memory");
  if (!plans->inverse_in || !plans->inverse_out) return qm_core::fail("inverse FFT failed: out of memory");
  {
    // FFTW_ESTIMATE: no timing runs, so the same plan (and the same results) on every start.
    std::lock_guard lock(planner_mutex());
    plans->forward = fftwf_plan_dft_r2c_1d(static_cast<int>(kPoints), plans->forward_in.get(),
                                           plans->forward_out.get(), FFTW_ESTIMATE);
    plans->inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(kPoints), plans->inverse_in.get(),
                                           plans->inverse_out.get(), FFTW_ESTIMATE);
  }
  // A null plan means planning failed; the Plans destructor then frees whatever was made.
  if (plans->forward == nullptr) return qm_core::fail("forward FFT failed: FFTW could not plan the transform");
  if (plans->inverse == nullptr) return qm_core::fail("inverse FFT failed: FFTW could not plan the transform");
  return RealFft512(std::move(plans));
}

RealFft512::RealFft512(std::unique_ptr<Plans> plans) : plans_(std::move(plans)) {}
RealFft512::RealFft512(RealFft512&&) noexcept = default;
RealFft512& RealFft512::operator=(RealFft512&&) noexcept = default;
RealFft512::~RealFft512() = default;

std::span<float, RealFft512::kPoints> RealFft512::forward_input() {
  return std::span<float, kPoints>(plans_->forward_in.get(), kPoints);
}
std::span<std::complex<float>, RealFft512::kBins> RealFft512::forward_output() {
  // std::complex<float> has the same layout as fftwf_complex, two floats with the real part first,
  // so the buffer can be viewed either way.
  return std::span<std::complex<float>, kBins>(reinterpret_cast<std::complex<float>*>(plans_->forward_out.get()), kBins);
}
std::span<std::complex<float>, RealFft512::kBins> RealFft512::inverse_input() {
  return std::span<std::complex<float>, kBins>(reinterpret_cast<std::complex<float>*>(plans_->inverse_in.get()), kBins);
}
std::span<float, RealFft512::kPoints> RealFft512::inverse_output() {
  return std::span<float, kPoints>(plans_->inverse_out.get(), kPoints);
}

void RealFft512::forward() { fftwf_execute(plans_->forward); }
void RealFft512::inverse() { fftwf_execute(plans_->inverse); }

}  // namespace qm_engine
