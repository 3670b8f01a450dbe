/*
 * Places microphone and speaker-reference chunks on one 48 kHz timeline and runs matched
 * 480-sample frames through an AEC3 instance via its function table. Each push passes through its
 * own StreamAligner, which resamples the chunk and assigns it a start position. Reference samples
 * go into a 96000-slot ring tagged with their positions. Microphone samples go into a queue whose
 * first sample sits at mic_position_. process takes frames from the front of that queue only once
 * reference_end_ covers the whole frame.
 */
#include "qm-core/echo.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

namespace qm_core {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Timeline arithmetic saturates: positions come from capture clocks and may be anything.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Addition can only overflow in the direction of b's sign, so that sign picks the bound.
  return b > 0 ? kMax : kMin;
}

std::int64_t sub_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t diff;
  if (!__builtin_sub_overflow(a, b, &diff)) return diff;
  // Subtracting a negative b overflows upward; a positive b overflows downward.
  return b < 0 ? kMax : kMin;
}

// |a - b| without overflow, saturated.
std::int64_t distance(std::int64_t a, std::int64_t b) {
  // The 128-bit difference holds any pair, so distance(kMax, kMin) saturates to kMax instead of
  // wrapping.
  const __int128 d = static_cast<__int128>(a) - b;
  const __int128 m = d < 0 ? -d : d;
  return m > kMax ? kMax : static_cast<std::int64_t>(m);
}

// Rounds half away from zero and saturates to the 64-bit range.
std::int64_t round_saturating(double v) {
  const double r = std::round(v);
  // Rounded values at or beyond the 64-bit bounds cannot be converted, so they take the bound.
  if (r >= 9.2233720368547758e18) return kMax;
  if (r <= -9.2233720368547758e18) return kMin;
  return static_cast<std::int64_t>(r);
}

// The reference slot of a position: the remainder taken non-negative.
std::size_t slot_of(std::int64_t position) {
  const std::int64_t r = position % kReferenceSlots;
  // The C++ remainder keeps the dividend's sign. For example, position -1 gives -1, which becomes
  // slot 95999.
  return static_cast<std::size_t>(r < 0 ? r + kReferenceSlots : r);
}

bool usable_rate(double rate) { return std::isfinite(rate) && rate >= 1.0 && rate <= 1.0e6; }

}  // namespace

std::string EchoError::display() const {
  switch (kind) {
    case Kind::InvalidSampleRate:
      return "Echo cancellation received an invalid audio sample rate.";
    case Kind::ReferenceStopped:
      return "Speaker reference capture stopped. Check the speaker output, then restart Quellmark.";
    case Kind::Failed:
      break;
  }
  return fmt::format("Echo cancellation failed ({}).", code);
}

std::expected<AlignedChunk, EchoError> StreamAligner::align(std::span<const float> samples, double rate,
                                                            std::int64_t position) {
  if (!usable_rate(rate)) return std::unexpected(EchoError::invalid_sample_rate());

  AlignedChunk chunk;
  // On the first call, the stored rate of 0.0 differs from every usable rate, so the stream always
  // realigns. Later calls realign on a rate change, or when the position misses the prediction by
  // more than 240 samples (5 ms).
  const bool realign = initialised_ ? (rate != rate_ || distance(position, predicted_) > 240) : rate != rate_;
  if (realign) {
    rate_ = rate;
    // Only a rate of exactly 48000 drops the resampler and passes samples through.
    if (rate == kEchoRate)
      resampler_.reset();
    else
      resampler_.emplace(rate, kEchoRate);
    running_ = position;
    chunk.reset = true;
  }
  initialised_ = true;
  // Predicts where the next chunk should start, in 48 kHz samples. For example, 441 samples at
  // 44100 Hz predict position + 480.
  predicted_ = add_saturating(position, round_saturating(static_cast<double>(samples.size()) * kEchoRate / rate));

  // Drift: jitter of up to 2 samples is ignored, up to 48 is absorbed one sample per chunk.
  const std::int64_t off = distance(position, running_);
  // Example: with running_ at 1000 and position at 1010, off is 10 and running_ steps to 1001.
  // With position at 1060, off is 60 and running_ jumps to the position.
  if (off >= 49)
    running_ = position;
  else if (off >= 3)
    running_ = add_saturating(running_, position > running_ ? 1 : -1);

  if (resampler_) {
    // resampled_ belongs to the aligner, so the chunk's span stays valid only until the next align
    // call.
    resampled_ = resampler_->process(samples);
    chunk.samples = resampled_;
  } else {
    chunk.samples = samples;
  }
  chunk.start = running_;
  // The next start is taken as contiguous: running_ advances by the 48 kHz output count, not the
  // input count.
  running_ = add_saturating(running_, static_cast<std::int64_t>(chunk.samples.size()));
  return chunk;
}

Result<EchoCanceller> EchoCanceller::create(const Aec3Api& api) {
  Aec3Instance* instance = api.create();
  // From here on, the instance is owned by canceller_ and is freed through api.destroy.
  if (instance == nullptr) return fail("The echo canceller could not initialize.");
  return EchoCanceller(api, instance);
}

// api_ keeps the address of `api`, which process calls through, so the table must outlive the
// canceller.
EchoCanceller::EchoCanceller(const Aec3Api& api, Aec3Instance* instance)
    : api_(&api),
      canceller_(instance, Destroy{api.destroy}),
      reference_samples_(kReferenceSlots, 0.0f),
      reference_positions_(kReferenceSlots, kNoPosition) {}

std::expected<void, EchoError> EchoCanceller::push_reference(std::span<const float> samples, double rate,
                                                             std::int64_t position) {
  auto chunk = reference_aligner_.align(samples, rate, position);
  if (!chunk) return std::unexpected(chunk.error());
  std::int64_t q = chunk->start;
  for (float v : chunk->samples) {
    const std::size_t slot = slot_of(q);
    reference_samples_[slot] = v;
    reference_positions_[slot] = q;
    q = add_saturating(q, 1);
  }
  // Taking the maximum means a realigned reference that starts earlier never moves reference_end_
  // backwards.
  reference_end_ = std::max(reference_end_, add_saturating(chunk->start, static_cast<std::int64_t>(chunk->samples.size())));
  return {};
}

std::expected<void, EchoError> EchoCanceller::push_mic(std::span<const float> samples, double rate,
                                                       std::int64_t position) {
  auto chunk = mic_aligner_.align(samples, rate, position);
  if (!chunk) return std::unexpected(chunk.error());
  // A realigned microphone stream drops its queued samples, because their positions no longer
  // continue into the new start.
  if (chunk->reset) pending_mic_.clear();
  // Keeps mic_position_ at the queue's first sample: the new chunk's start minus what is already
  // queued, so the queue ends exactly where the chunk begins.
  mic_position_ = sub_saturating(chunk->start, static_cast<std::int64_t>(pending_mic_.size()));
  pending_mic_.insert(pending_mic_.end(), chunk->samples.begin(), chunk->samples.end());
  return {};
}

std::expected<std::vector<float>, EchoError> EchoCanceller::process() {
  std::vector<float> output;
  if (auto done = process(output); !done) return std::unexpected(done.error());
  return output;
}

std::expected<void, EchoError> EchoCanceller::process(std::vector<float>& output) {
  output.clear();
  std::array<float, kEchoFrame> reference;
  std::array<float, kEchoFrame> result;
  while (static_cast<std::int64_t>(pending_mic_.size()) >= kEchoFrame) {
    const std::int64_t p = mic_position_;
    // A frame waits until reference samples have been pushed through its last position. More than
    // 9600 queued samples (200 ms) while waiting is reported as ReferenceStopped.
    if (reference_end_ < add_saturating(p, kEchoFrame)) {
      if (static_cast<std::int64_t>(pending_mic_.size()) > kMaxPendingMic)
        return std::unexpected(EchoError::reference_stopped());
      break;
    }
    // Slots written for another position (older than 2 s, or never for this moment) count as silence.
    for (std::int64_t j = 0; j < kEchoFrame; ++j) {
      const std::int64_t q = add_saturating(p, j);
      const std::size_t slot = slot_of(q);
      reference[j] = reference_positions_[slot] == q ? reference_samples_[slot] : 0.0f;
    }
    result.fill(0.0f);
    const std::int32_t code =
        api_->process(canceller_.get(), reference.data(), pending_mic_.data(), result.data(), kAec3FrameSamples);
    if (code != kAec3Done) return std::unexpected(EchoError::failed(code));

    const std::span<const float> mic(pending_mic_.data(), kEchoFrame);
    // The microphone meter gets the input, output and reference of each processed frame; the
    // playback meter gets only the reference.
    mic_meter_.add_frame({mic, std::span<const float>(result), std::span<const float>(reference)});
    reference_meter_.add_frame({std::span<const float>(reference)});
    output.insert(output.end(), result.begin(), result.end());
    // The frame leaves the queue only after the canceller succeeds, so a failing frame stays at
    // the front.
    pending_mic_.erase(pending_mic_.begin(), pending_mic_.begin() + kEchoFrame);
    mic_position_ = add_saturating(mic_position_, kEchoFrame);
  }
  return {};
}

std::string EchoCanceller::levels_report() {
  log::FixedText text;
  levels_report_to(text);
  return std::string(text.view());
}

void EchoCanceller::levels_report_to(log::FixedText& text) {
  text.append("AEC3 levels while speaking: ");
  mic_meter_.report_to(text);
  text.append("; playback: ");
  reference_meter_.report_to(text);
}

}  // namespace qm_core
