/*
 * Builds and runs the engine around one process-wide network instance. create checks the processor
 * first, reads the weights file with a size cap, then waits on MEDIUM_IN_USE until no other engine
 * holds the network, initialises it on the file's bytes and sets the flag before handing those
 * bytes to the new engine. The destructor destroys the network and clears the flag, waking any
 * waiting create. process_into feeds the input to the network one hop_-sized frame at a time.
 */
#include "qm-engine/high_quality/high_quality_engine.hpp"

#include <limits>

#include <fmt/format.h>

#include "qm-core/log.hpp"
#include "qm-core/file_bytes.hpp"
#include "qm-engine/high_quality/fe_medium.hpp"

namespace qm_engine {

using qm_core::fail;
using qm_core::Result;

MediumInUse MEDIUM_IN_USE;

namespace {

constexpr char kTarget[] = "qm_engine::high_quality";
constexpr char kInitFailed[] = "FastEnhancer Medium failed to initialize on this CPU.";

}  // namespace

std::string missing_avx2_fma_f16c(const native::CpuidRegisters& regs) {
  const native::CpuFeatures f = native::decode_features(regs);
  std::string missing;
  // Any feature also fails its check when os_ymm is false, so such registers give "AVX2, FMA,
  // F16C"; each name after the first is preceded by ", ".
  auto check = [&](bool present, const char* name) {
    if (present && f.os_ymm) return;
    if (!missing.empty()) missing += ", ";
    missing += name;
  };
  check(f.avx2, "AVX2");
  check(f.fma, "FMA");
  check(f.f16c, "F16C");
  return missing;
}

Result<void> require_avx2_fma_f16c() {
  const std::string missing = missing_avx2_fma_f16c(native::read_cpuid_registers());
  if (missing.empty()) return {};
  return fail(fmt::format("High quality needs a CPU with AVX2, FMA and F16C (missing {}). Use Standard.", missing));
}

Result<std::unique_ptr<HighQualityEngine>> HighQualityEngine::create(const std::filesystem::path& weights_path) {
  // Runs before the file is read, so an unsupported processor costs no disk read.
  if (auto cpu = require_avx2_fma_f16c(); !cpu) return std::unexpected(cpu.error());
  // The size is checked before anything is read: a file whose length does not fit the network's
  // signed 32-bit count is refused without being loaded.
  auto file = qm_core::read_file_bytes(weights_path, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
  // A file over the cap gets the general init failure, not the read error's text.
  if (!file && file.error().too_large) return fail(kInitFailed);
  if (!file)
    return fail(fmt::format("The FastEnhancer Medium weights could not be read ({}): {}", weights_path.string(),
                            file.error().text));

  std::unique_lock lock(MEDIUM_IN_USE.mutex);
  // The predicate guards against spurious wakeups; the lock stays held through init, so two
  // creators never initialise the network at once.
  MEDIUM_IN_USE.cleared.wait(lock, [] { return !MEDIUM_IN_USE.in_use; });
  // The size cast cannot overflow, since the read was capped at the int32 maximum. On failure
  // in_use stays false and the unique_lock releases the mutex.
  if (fe_medium_init(reinterpret_cast<const std::uint8_t*>(file->data()), static_cast<std::int32_t>(file->size())) != 0) return fail(kInitFailed);
  MEDIUM_IN_USE.in_use = true;
  qm_core::log::info(kTarget, "FasterEnhancer-Medium initialized (sampleRate: {}, hopSize: {})", 48000, 320);
  // Moving the vector keeps its buffer, so the pointer given to fe_medium_init stays valid inside
  // the engine.
  lock.unlock();
  return std::unique_ptr<HighQualityEngine>(new HighQualityEngine(std::move(*file)));
}

HighQualityEngine::~HighQualityEngine() {
  {
    std::lock_guard lock(MEDIUM_IN_USE.mutex);
    // Checked so that destroy runs only while the flag is set.
    if (MEDIUM_IN_USE.in_use) {
      fe_medium_destroy();
      MEDIUM_IN_USE.in_use = false;
      MEDIUM_IN_USE.cleared.notify_all();
    }
  }
  // weights_ is freed after this body, once the network no longer refers into it.
}

qm_core::EngineInfo HighQualityEngine::info() const { return {sample_rate_, hop_, block_}; }

std::expected<std::vector<float>, qm_core::EngineError> HighQualityEngine::process(std::span<const float> input) {
  std::vector<float> output;
  if (auto done = process_into(input, output); !done) return std::unexpected(done.error());
  return output;
}

std::expected<void, qm_core::EngineError> HighQualityEngine::process_into(std::span<const float> input, std::vector<float>& output) {
  if (!qm_core::valid_input_count(input.size(), hop_))
    return std::unexpected(qm_core::EngineError::input_count(input.size(), hop_));
  // The output always has the input's length, zeroed before the frames are written.
  output.assign(input.size(), 0.0f);
  // Each call handles hop_ samples at the same offset in input and output: 1280 samples give calls
  // at 0, 320, 640 and 960.
  for (std::size_t at = 0; at < input.size(); at += hop_) fe_medium_process(input.data() + at, output.data() + at);
  return {};
}

}  // namespace qm_engine
