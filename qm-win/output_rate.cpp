#include "qm-win/output_rate.hpp"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "qm-win/processing.hpp"

namespace qm_win {

// ---- Steering -----------------------------------------------------------------------------------

void RateSteer::observe(double level, double now, bool falls) {
  if (!seen_) {
    seen_ = true;
    last_ = now;
    fast_ = slow_ = level_ = level;
    settle_until_ = now + kSettleSeconds;
    return;
  }
  const double dt = std::max(0.0, now - last_);
  // The mean since the last look.
  const double held = falls ? std::max(0.0, level_ - dt * kTimelineRate / 2.0) : level_;
  last_ = now;
  level_ = level;
  fast_ += (held - fast_) * (1.0 - std::exp(-dt / kFastSeconds));
  slow_ += (held - slow_) * (1.0 - std::exp(-dt / kSlowSeconds));

  if (!engaged_) {
    // A step: wait until the slow level has taken it in, then hold the level it reached.
    if (std::fabs(fast_ - slow_) > kStepSamples) {
      settle_until_ = std::max(settle_until_, now + 3.0 * kSlowSeconds);
      has_target_ = false;
    }
    if (now < settle_until_) return;
    if (!has_target_) {
      target_ = slow_;
      has_target_ = true;
      targeted_ = true;
      history_count_ = 0;
      next_mark_ = now;
    }
    while (now >= next_mark_) {
      history_[history_at_] = slow_;
      history_at_ = (history_at_ + 1) % kHistory;
      history_count_ = std::min(history_count_ + 1, kHistory);
      next_mark_ += 1.0;
    }
    // The target is the mean of the first marks: the level wanders by a millisecond or so from second
    // to second, and one look could catch it at either end.
    if (history_count_ <= kTargetMarks) {
      double sum = 0.0;
      for (std::size_t i = 0; i < history_count_; ++i) sum += history_[(history_at_ + kHistory - 1 - i) % kHistory];
      target_ = sum / static_cast<double>(history_count_);
      return;
    }
    if (std::fabs(slow_ - target_) <= kEngageSamples || !drifting(slow_ - target_)) return;
    engaged_ = true;
  }

  const double error = slow_ - target_;
  const double most_integral = kLargestChange / kIntegral;
  // The integral learns the drift only while the loop can still follow it: at its largest change the
  // error is a step being taken back (padded silence, cut audio), and learnt it would carry the level past
  // its place once the step is gone.
  const double integral = std::clamp(integral_ + error * dt, -most_integral, most_integral);
  const double wanted = kProportional * error + kIntegral * integral;
  if (std::fabs(wanted) <= kLargestChange || wanted * error < 0.0) integral_ = integral;
  change_ = std::clamp(kProportional * error + kIntegral * integral_, -kLargestChange, kLargestChange);
}

bool RateSteer::drifting(double error) const {
  // The smoothed level `ago` seconds back, at the marks.
  auto at = [&](std::size_t ago) { return history_[(history_at_ + kHistory - 1 - ago) % kHistory]; };
  for (const double window : kWindows) {
    const auto w = static_cast<std::size_t>(window);
    if (history_count_ < 2 * w + 1) continue;
    const double recent = at(0) - at(w);
    const double before = at(w) - at(2 * w);
    // A step takes the smoothed level about a second, so a mark in its middle splits it over both
    // windows. Then nearly all of the move falls in the middle of the two, around that mark; a drift
    // spreads its move over the whole of them (in the capture clock's steps, every 2 s, at the least).
    const std::size_t quarter = (w + 1) / 2;
    const double middle = at(quarter) - at(2 * w - quarter);
    const double ends = recent + before - middle;
    const double sign = error > 0 ? 1.0 : -1.0;
    if (recent * sign >= kWindowMove && before * sign >= kWindowMove && ends * sign * kMiddleShare >= middle * sign)
      return true;
  }
  return false;
}

// ---- The resampler ------------------------------------------------------------------------------

namespace {

// The ratio goes to the resampler as a fraction over this: steps of about 21 parts per million, which the
// steering evens out. (Much finer fractions make its position arithmetic drift off the asked ratio.)
constexpr std::uint32_t kDenominator = kTimelineRate;
constexpr std::uint32_t kRate = kTimelineRate;
constexpr int kQuality = SPEEX_RESAMPLER_QUALITY_DEFAULT;

std::uint32_t numerator(double ratio) {
  const double kept = std::clamp(ratio, 1.0 - RateSteer::kLargestChange, 1.0 + RateSteer::kLargestChange);
  return static_cast<std::uint32_t>(std::lround(kept * kDenominator));
}

}  // namespace

DriftResampler::DriftResampler() {
  int error = 0;
  // Made at the largest ratio each way first, so that its buffers are as long as any ratio in the range
  // needs: later changes of the ratio then reuse them.
  state_ = speex_resampler_init_frac(1, numerator(2.0), kDenominator, kRate, kRate, kQuality, &error);
  if (!state_ || error != RESAMPLER_ERR_SUCCESS) {
    if (state_) speex_resampler_destroy(state_);
    state_ = nullptr;
    return;
  }
  speex_resampler_set_rate_frac(state_, numerator(0.0), kDenominator, kRate, kRate);
  std::vector<float> zeros(256, 0.0f), out(512, 0.0f);
  for (const double ratio : {0.0, 2.0}) {
    speex_resampler_set_rate_frac(state_, numerator(ratio), kDenominator, kRate, kRate);
    std::uint32_t in_len = static_cast<std::uint32_t>(zeros.size());
    std::uint32_t out_len = static_cast<std::uint32_t>(out.size());
    speex_resampler_process_float(state_, 0, zeros.data(), &in_len, out.data(), &out_len);
  }
  speex_resampler_set_rate_frac(state_, kDenominator, kDenominator, kRate, kRate);
  applied_ = kDenominator;
  speex_resampler_reset_mem(state_);
  scratch_.assign(4 * latency() + 64, 0.0f);
}

DriftResampler::~DriftResampler() {
  if (state_) speex_resampler_destroy(state_);
}

std::size_t DriftResampler::latency() const {
  return state_ ? static_cast<std::size_t>(speex_resampler_get_input_latency(state_)) : 0;
}

void DriftResampler::resume_after(std::span<const float> history) {
  if (!state_) return;
  speex_resampler_reset_mem(state_);
  // Without the leading zeros its filter would add, output sample k is input sample k.
  speex_resampler_skip_zeros(state_);
  std::uint32_t in_len = static_cast<std::uint32_t>(history.size());
  std::uint32_t out_len = static_cast<std::uint32_t>(scratch_.size());
  speex_resampler_process_float(state_, 0, history.data(), &in_len, scratch_.data(), &out_len);
  // Every output for the history was played already, by the copy.
  discard_ = history.size() - std::min<std::size_t>(history.size(), out_len);
}

void DriftResampler::set_ratio(double ratio) {
  const std::uint32_t wanted = numerator(ratio);
  if (!state_ || wanted == applied_) return;
  speex_resampler_set_rate_frac(state_, wanted, kDenominator, kRate, kRate);
  applied_ = wanted;
}

DriftResampler::Step DriftResampler::process(std::span<const float> in, std::span<float> out) {
  if (!state_) return {};
  std::uint32_t in_len = static_cast<std::uint32_t>(in.size());
  std::uint32_t out_len = static_cast<std::uint32_t>(out.size());
  speex_resampler_process_float(state_, 0, in.data(), &in_len, out.data(), &out_len);
  std::size_t produced = out_len;
  if (discard_ > 0 && produced > 0) {
    const std::size_t dropped = std::min(discard_, produced);
    std::memmove(out.data(), out.data() + dropped, (produced - dropped) * sizeof(float));
    produced -= dropped;
    discard_ -= dropped;
  }
  return {in_len, produced};
}

// ---- What a render thread plays -----------------------------------------------------------------

namespace {

// The resampler's ratio changes at most this often: each change recomputes its filter.
constexpr double kUpdateSeconds = 0.05;

}  // namespace

OutputRateMatch::OutputRateMatch(std::size_t most)
    : staging_(2 * most + 64, 0.0f),
      history_(2 * resampler_.latency(), 0.0f),
      ordered_(history_.size(), 0.0f) {}

std::size_t OutputRateMatch::pull(RenderQueue& queue, float* out, std::size_t n) {
  if (!resampling_) {
    const std::size_t got = queue.pop_into(out, n);
    if (!history_.empty()) {
      for (std::size_t i = got - std::min(got, history_.size()); i < got; ++i) {
        history_[history_at_] = out[i];
        history_at_ = (history_at_ + 1) % history_.size();
      }
    }
    return got;
  }
  std::size_t produced = 0;
  while (produced < n) {
    const auto wanted = static_cast<std::size_t>(std::ceil(static_cast<double>(n - produced) * steer_.ratio())) + 2;
    const std::size_t top = std::min(staging_.size(), wanted);
    if (staged_ < top) staged_ += queue.pop_into(staging_.data() + staged_, top - staged_);
    if (staged_ == 0) break;
    const DriftResampler::Step step =
        resampler_.process(std::span<const float>(staging_.data(), staged_), std::span<float>(out + produced, n - produced));
    if (step.consumed > 0) {
      std::memmove(staging_.data(), staging_.data() + step.consumed, (staged_ - step.consumed) * sizeof(float));
      staged_ -= step.consumed;
    }
    produced += step.produced;
    if (step.consumed == 0 && step.produced == 0) break;
  }
  return produced;
}

void OutputRateMatch::observe(std::size_t device_queued, std::uint64_t written, const RenderQueue& queue, double now,
                              std::optional<double> reported_at) {
  // A report lags what was played by up to a request; its latest, run on at the playing rate, does not.
  // The clock takes a report ahead of it at once. It goes back only to the best report of the last two
  // windows, all at once: a device slower than its nominal rate falls behind a little each window, and one
  // that missed a cycle (a sound server's graph running late) falls behind by the cycle in one step, which
  // is what the delay did. Run down gradually, such a step would look like a drift.
  constexpr double kRate = kTimelineRate;
  const double reported = static_cast<double>(written) - static_cast<double>(device_queued);
  const double report_time = std::min(reported_at.value_or(now), now);
  if (!clocked_) {
    clocked_ = true;
    clock_start_ = clock_window_start_ = now;
    clock_offset_ = clock_window_best_ = clock_window_before_ = reported - kRate * (report_time - now);
  }
  const double since = now - clock_start_;
  const double offset = reported - kRate * (report_time - clock_start_);
  clock_offset_ = std::max(clock_offset_, offset);
  clock_window_best_ = std::max(clock_window_best_, offset);
  if (now - clock_window_start_ >= kClockWindowSeconds) {
    clock_offset_ = std::max(clock_window_before_, clock_window_best_);
    clock_window_before_ = clock_window_best_;
    clock_window_best_ = offset;
    clock_window_start_ = now;
  }
  const double played = kRate * since + clock_offset_;
  const double device = std::clamp(static_cast<double>(written) - played, 0.0, static_cast<double>(device_queued));
  const double waiting = static_cast<double>(queue.len() + staged_) + device;
  // The capture clock may stamp the newest audio a little after the present (a faster microphone's times
  // run ahead until its origin moves): that audio has just arrived, its age is none, and the level is still
  // a delay. Taken as a level that falls between looks instead, it would drop whenever the stamps ran
  // ahead, and steer the call for as long as they did.
  const double captured = queue.captured();
  if (captured > 0.0 && std::fabs(now - captured) < 1.0) {
    delay_ = waiting + std::max(0.0, now - captured) * kRate;
    steer_.observe(*delay_, now, false);
  } else {
    delay_.reset();
    steer_.observe(waiting, now);
  }
  if (!steer_.engaged() || !resampler_.valid()) return;
  if (!resampling_) {
    for (std::size_t i = 0; i < history_.size(); ++i) ordered_[i] = history_[(history_at_ + i) % history_.size()];
    resampler_.resume_after(ordered_);
    resampling_ = true;
  }
  if (last_update_ < 0.0 || now - last_update_ >= kUpdateSeconds) {
    resampler_.set_ratio(steer_.ratio());
    last_update_ = now;
  }
}

std::size_t OutputRateMatch::above_settled() const {
  const std::optional<double> settled = steer_.settled();
  if (!delay_ || !settled || *delay_ <= *settled) return 0;
  return static_cast<std::size_t>(*delay_ - *settled);
}

void OutputRateMatch::dropped(std::size_t frames) {
  if (delay_) *delay_ -= static_cast<double>(frames);
}

}  // namespace qm_win
