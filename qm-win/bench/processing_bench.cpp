// Cost of one 10 ms microphone chunk in the processing thread (the Time column is the thread's own
// measurement, the one the health display shows), for every engine kind with and without echo
// cancellation, and the heap allocations the thread makes per chunk.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qm-core/testing/allocation_counter.hpp"
#include "qm-engine/high_quality/testing/fe_blob.hpp"
#include "qm-core/thread.hpp"
#include "qm-engine/echo/aec3.hpp"
#include "qm-engine/engine_factory.hpp"
#include "qm-engine/high_quality/high_quality_engine.hpp"
#include "qm-engine/model_lookup.hpp"
#include "qm-win/processing.hpp"

// Allocations made by the processing thread while the counter is armed for it.
using qm_core::testing::g_allocations;
using qm_core::testing::t_counted;

namespace {

enum Kind { kOff, kLowPower, kStandard, kHigh };

// kOff yields an empty engine pointer. kHigh writes a random-variant blob to a temporary file,
// creates the engine from it and deletes the file as soon as create returns, whether create
// succeeded or not.
qm_core::Result<std::unique_ptr<qm_core::Engine>> make_engine(Kind kind) {
  if (kind == kOff) return std::unique_ptr<qm_core::Engine>{};
  if (kind == kHigh) {
    // A CPU without AVX2, FMA and F16C turns into a failure, which the benchmark reports as a
    // skipped run.
    if (auto ok = qm_engine::require_avx2_fma_f16c(); !ok) return qm_core::fail(ok.error());
    const auto path = std::filesystem::temp_directory_path() / "qm_processing_bench.q8";
    const auto blob = qm_engine::native::testing_support::make_fe_blob(
        qm_engine::native::testing_support::BlobVariant::Random);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    auto engine = qm_engine::HighQualityEngine::create(path);
    std::filesystem::remove(path);
    if (!engine) return qm_core::fail(engine.error());
    return std::unique_ptr<qm_core::Engine>(std::move(*engine));
  }
  // Standard and LowPower are built for the CPU from the models directory.
  auto built = qm_engine::build_engine(kind == kStandard ? qm_core::EngineKind::Standard : qm_core::EngineKind::LowPower,
                                       qm_core::DeviceChoice::Cpu, qm_engine::models_dir(), false);
  if (!built) return qm_core::fail(built.error());
  return std::move(built->engine);
}

// range(0) is the engine kind and range(1) turns echo cancellation on. The processing thread runs
// for the whole benchmark, and each iteration hands it one chunk and waits until the chunk is
// finished.
void BM_ProcessingThreadChunk(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const bool echo_on = state.range(1) != 0;
  auto engine = make_engine(kind);
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  std::optional<qm_core::EchoCanceller> echo;
  if (echo_on) {
    auto created = qm_core::EchoCanceller::create(qm_engine::aec3_api());
    if (!created) {
      state.SkipWithError(created.error().c_str());
      return;
    }
    echo.emplace(*std::move(created));
  }
  auto queue = std::make_shared<qm_win::RenderQueue>();
  auto stats = std::make_shared<qm_win::SessionStats>();
  qm_win::ChunkChannel channel = qm_win::capture_channel(qm_win::kCaptureChannelCapacity);
  // The receiver is moved into the thread's input, while this function keeps channel.sender to
  // feed it. The pipeline runs at 48000 Hz on both sides.
  auto input = std::make_shared<qm_win::ProcessingInput>(qm_win::ProcessingInput{
      std::move(channel.receiver), std::move(echo),
      std::make_unique<qm_core::Pipeline>(std::move(*engine), 48000.0, 48000.0), {queue}, stats});
  // Setting t_counted on the new thread makes its heap allocations count into g_allocations. The
  // lambda holds the shared input, so the input outlives this scope until the thread takes it.
  auto thread = qm_core::start_thread("qm-process", [input] {
    t_counted = true;
    qm_win::processing_thread(std::move(*input));
  });
  if (!thread) {
    state.SkipWithError(thread.error().c_str());
    return;
  }

  // A 32-bit linear congruential generator. The top 24 bits of the seed divided by 2^24 lie in [0,
  // 1), so each sample lies in [-scale/2, scale/2); for example, a scale of 0.1 gives ±0.05.
  std::uint32_t seed = 12345;
  auto noise = [&](float scale) {
    // 480 samples are 10 ms at 48000 Hz. take_buffer draws on the channel's buffer pool, which the
    // warm-up fills.
    std::vector<float> x = channel.sender.take_buffer(480);
    x.resize(480);
    for (float& v : x) {
      seed = seed * 1664525u + 1013904223u;
      v = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * scale;
    }
    return x;
  };
  std::vector<float> drain(4096);
  double time = 1.0;
  std::uint64_t sent = 0;
  // When echo is on, the reference chunk goes first with the same time as the microphone chunk. A
  // full channel is waited out by yielding. The wait on stats->blocks means the thread has
  // finished this chunk, and draining the render queue after each chunk keeps it from filling up.
  auto send_one = [&] {
    if (echo_on) {
      qm_win::CaptureChunk reference{qm_win::ChunkKind::Reference, noise(0.2f), time};
      while (!channel.sender.try_send(reference)) std::this_thread::yield();
    }
    qm_win::CaptureChunk mic{qm_win::ChunkKind::Microphone, noise(0.1f), time};
    while (!channel.sender.try_send(mic)) std::this_thread::yield();
    time += 0.01;
    ++sent;
    while (stats->blocks.load() < sent) std::this_thread::yield();
    while (queue->pop_into(drain.data(), drain.size()) > 0) {
    }
  };
  // Warm up: the engines' first blocks and the channel's buffer pool.
  for (int i = 0; i < 300; ++i) send_one();
  // Allocations are counted only from after the warm-up.
  const std::uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    const std::uint64_t before = stats->processing_ns_total.load();
    send_one();
    // The iteration time is the thread's own processing time for this chunk, so the handoff and
    // the yielding are left out.
    state.SetIterationTime(static_cast<double>(stats->processing_ns_total.load() - before) * 1e-9);
  }
  state.counters["allocs_per_chunk"] =
      static_cast<double>(g_allocations.load() - allocations_before) / static_cast<double>(state.iterations());
  // processing_ns_max is never reset here, so the maximum includes the warm-up chunks.
  state.counters["max_us"] = static_cast<double>(stats->processing_ns_max.load()) * 1e-3;
  // The sender is released before the join. An error the thread recorded in stats then marks the
  // run as failed.
  channel.sender.release();
  thread->join();
  if (auto error = stats->error_text()) state.SkipWithError(error->c_str());
}

// Four kinds, each without and with echo, make eight runs.
void Kinds(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "echo"});
  for (int kind : {kOff, kLowPower, kStandard, kHigh}) {
    for (int echo : {0, 1}) b->Args({kind, echo});
  }
}
// UseManualTime makes the reported time the one given to SetIterationTime.
BENCHMARK(BM_ProcessingThreadChunk)->Apply(Kinds)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
