#pragma once
// Matching the rate of an output to the rate the microphone delivers at. A microphone runs on its own
// clock and an output device on another: a few hundred parts per million apart, the audio waiting for an
// output grows or shrinks by a few milliseconds a minute, until a queue is trimmed or a device runs dry.
// Each render thread watches the delay from the microphone to its device (the audio waiting in its queue,
// what it holds back and what the device holds, plus the age of the newest audio captured) and, once that
// delay drifts, plays its queue a little faster or slower through a fractional resampler, steered so that
// the delay stays where it was.
//
// While the level holds, the audio passes through untouched, sample for sample; a step in the level (a
// stalled machine, a trimmed queue) is taken as the new level rather than steered away, since steering
// it back would resample the rest of the call. Once a drift is seen the resampler stays on for the
// stream's life: the clocks stay apart.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct SpeexResamplerState_;

namespace qm_win {

class RenderQueue;

// The steering: a PI loop on the level of audio waiting for an output, in samples at 48 kHz.
class RateSteer {
 public:
  // Seconds after the first look (and after a step) before the target is taken: the start settles.
  static constexpr double kSettleSeconds = 3.0;
  // Time constants of the two smoothed levels.
  static constexpr double kFastSeconds = 0.1;
  static constexpr double kSlowSeconds = 0.5;
  // Smoothed level this far from the target: the clocks drift apart, steering starts.
  static constexpr double kEngageSamples = 120.0;  // 2.5 ms
  // The fast level this far from the slow one: a step of 3 ms or more, not a drift (a drift of 0.5 %
  // moves the two apart by about 100 samples). The level after it becomes the target once it has settled.
  static constexpr double kStepSamples = 120.0;
  // A drift also keeps moving the level the same way: over each of two windows in a row of one of these
  // lengths (seconds) the smoothed level moves at least this far towards the error. A step moves it
  // within one window, or over two only around the mark between them: then the middle of the two windows
  // (about half of them) carries more than this many times what their first and last quarters carry.
  static constexpr double kWindows[] = {2.0, 5.0, 20.0};
  static constexpr double kWindowMove = 48.0;
  static constexpr double kMiddleShare = 3.0;
  // Marks, a second apart, whose mean is the target.
  static constexpr std::size_t kTargetMarks = 3;
  // Loop gains per sample of error, and the largest rate change.
  static constexpr double kProportional = 2.0e-5;
  static constexpr double kIntegral = 2.4e-6;  // per sample-second
  static constexpr double kLargestChange = 0.005;

  // One look at the level, `now` in seconds on any steady clock. With `falls`, between two looks the
  // device plays on and nothing arrives unannounced, so the level a look finds holds, falling at the
  // playing rate, until the next look: what is smoothed is the level over time, whatever the looks'
  // phase. Without, the level holds between looks (a delay, which playing does not change).
  void observe(double level, double now, bool falls = true);
  bool engaged() const { return engaged_; }
  // Input samples to play per output sample: above 1 plays the queue faster.
  double ratio() const { return 1.0 + change_; }
  // The level steered to, and the smoothed level's distance from it (0 until a target is set).
  double target() const { return target_; }
  double error() const { return has_target_ ? slow_ - target_ : 0.0; }
  // The level the call settled at: the latest target, kept while a step settles, none before the first.
  std::optional<double> settled() const { return targeted_ ? std::optional<double>(target_) : std::nullopt; }

 private:
  bool seen_ = false;
  bool has_target_ = false;
  bool targeted_ = false;  // a target was set once
  bool engaged_ = false;
  double last_ = 0.0;       // time of the last look
  double level_ = 0.0;      // what it found
  double settle_until_ = 0.0;
  double fast_ = 0.0;
  double slow_ = 0.0;
  double target_ = 0.0;
  double integral_ = 0.0;   // sample-seconds
  double change_ = 0.0;
  // The smoothed level once a second since the target was set, newest last (a ring).
  static constexpr std::size_t kHistory = 41;
  double history_[kHistory] = {};
  std::size_t history_count_ = 0;
  std::size_t history_at_ = 0;
  double next_mark_ = 0.0;
  bool drifting(double error) const;
};

// A mono fractional resampler whose ratio may be changed while it runs; every buffer it needs is made
// by the constructor, so changing the ratio and processing allocate nothing.
class DriftResampler {
 public:
  DriftResampler();
  ~DriftResampler();
  DriftResampler(const DriftResampler&) = delete;
  DriftResampler& operator=(const DriftResampler&) = delete;

  bool valid() const { return state_ != nullptr; }
  // Input samples the resampler needs ahead of an output sample.
  std::size_t latency() const;
  // Starts from a clean state where a plain copy of the input left off: `history` is the last
  // 2 × latency() samples copied. The next output sample is the one after them.
  void resume_after(std::span<const float> history);
  // Input samples per output sample, kept to 1 ± RateSteer::kLargestChange, in steps of 1/48000.
  void set_ratio(double ratio);
  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
  };
  Step process(std::span<const float> in, std::span<float> out);

 private:
  SpeexResamplerState_* state_ = nullptr;
  std::uint32_t applied_ = 0;     // the ratio's numerator over 48000
  std::size_t discard_ = 0;       // output samples still to leave out after `resume_after`
  std::vector<float> scratch_;    // the outputs of the history
};

// What a render thread plays from its queue: a plain copy while the clocks agree, resampled at the
// steered ratio once they drift apart.
class OutputRateMatch {
 public:
  // `most`: the largest number of frames asked for at once (the device's buffer).
  explicit OutputRateMatch(std::size_t most);

  // Up to n frames for the device, taken from the queue; returns how many.
  std::size_t pull(RenderQueue& queue, float* out, std::size_t n);
  // Audio taken from the queue and not yet played out (waiting for the resampler).
  std::size_t held() const { return staged_; }
  // One look at what waits for the output: the queue, what is held here and what the device holds. Where
  // the queue knows when its newest audio was captured, and `now` is on the capture clock, what is
  // steered is the whole delay from the microphone: the audio waiting here arrives in pieces of 10 ms,
  // while a microphone's surplus waits, unseen, in its server until a piece is full.
  // `device_queued` is what the device reported and `written` every frame written to it so far: a device
  // may report what it held when it last asked for more, so what it has played is followed as a clock of
  // its own (the reports' latest, run on at the playing rate), and the level falls as the device plays.
  // `reported_at`, where known, is when the report was true (on the clock of `now`): then a report read
  // long after it was made counts for what it is, whatever the looks' phase against the device's requests.
  void observe(std::size_t device_queued, std::uint64_t written, const RenderQueue& queue, double now,
               std::optional<double> reported_at = std::nullopt);

  const RateSteer& steer() const { return steer_; }
  bool resampling() const { return resampling_; }
  // How far the delay from the microphone stood above the level the call settled at, at the last look
  // (0 where the level is not a delay, or nothing has settled yet): silence padded in since the call
  // settled shows here, and as much of the audio waiting can go without leaving the call any shorter of
  // audio than it ran with.
  std::size_t above_settled() const;
  // Audio was dropped from the queue: the last look's delay is that much shorter.
  void dropped(std::size_t frames);

 private:
  RateSteer steer_;
  DriftResampler resampler_;
  bool resampling_ = false;
  // The device's reports repeat their pattern within this (a server that fetches a few hundred
  // milliseconds at a time): each window holds a report made right after the device played.
  static constexpr double kClockWindowSeconds = 0.5;
  double last_update_ = -1.0;
  bool clocked_ = false;
  double clock_start_ = 0.0;
  double clock_offset_ = 0.0;  // frames played beyond the playing rate since clock_start_
  double clock_window_start_ = 0.0;
  double clock_window_best_ = 0.0;    // the highest offset reported in this window
  double clock_window_before_ = 0.0;  // and in the one before
  std::optional<double> delay_;  // the delay found at the last look, where the level is one
  std::vector<float> staging_;  // input waiting for the resampler
  std::size_t staged_ = 0;
  std::vector<float> history_;  // the last samples copied through, a ring
  std::size_t history_at_ = 0;  // where the next one goes
  std::vector<float> ordered_;  // the history oldest first, for the resampler's start
};

}  // namespace qm_win
