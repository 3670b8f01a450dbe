// The program itself with a sound server, as a new user meets it: a private PulseAudio daemon (through
// the script that QM_PULSE_DAEMON names) with a microphone and the cable, a private display, private
// folders, and a recording client on the cable's recording side as a meeting application has. What the
// microphone hears must come out of the cable: unchanged with noise suppression off, and exactly as the
// offline enhancer makes it with it on; the program finds the server when it appears, and gets its audio
// back after the microphone or the server went away.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qm-app/shell/tests/app_process.hpp"
#include "qm-app/shell/tests/page_inspector.hpp"
#include "qm-app/shell/tests/server_gaps.hpp"
#include "qm-app/shell/tests/sound_server_tools.hpp"
#include "qm-core/pipeline.hpp"
#include "qm-core/wav/testing/recordings.hpp"
#include "qm-engine/engine_factory.hpp"
#include "qm-engine/model_lookup.hpp"
#include "qm-win/testing/drift_clicks.hpp"
#include "qm-win/testing/sample_match.hpp"
#include "qm-win/tests/pulse_fixture.hpp"
#include "packaging/tests/installed_copy.hpp"
#include "tools/enhance.hpp"

namespace qm_app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::App;
using testing::eventually;
using testing::shell_quoted;

constexpr std::size_t kRate = 48000;
const std::string kStandby = "Audio plan: standby, waiting for an app to use the cable";

// White noise in [-0.5, 0.5] from a fixed seed: every stretch of it is found in one place only.
std::vector<float> known_signal(std::size_t samples) {
  std::vector<float> out(samples);
  std::uint32_t state = 12345;
  for (float& x : out) {
    state = state * 1664525u + 1013904223u;
    x = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
  return out;
}

// The server loses the first few hundred samples of a playback into an idle sink: how many of the
// signal's first samples a match found missing (none when it starts in place), or absent when more than
// a tenth of a second is missing.
std::optional<std::size_t> lost_at_start(const qm_win::testing::SampleMatch& match) {
  const std::size_t missing = qm_win::testing::missing_at_start(match);
  if (missing >= kRate / 10) return std::nullopt;
  return missing;
}

// How many of the signal's first samples the server lost before the microphone's recording holds the
// rest whole (as far as the recording goes); absent when it does not. `heard` tells what was found.
std::optional<std::size_t> whole_after_start(std::span<const float> signal, std::span<const float> recording,
                                             qm_win::testing::SampleMatch& heard) {
  heard = qm_win::testing::match_samples(signal, recording);
  const auto lead = lost_at_start(heard);
  if (!lead) return std::nullopt;
  heard = qm_win::testing::match_samples(signal.subspan(*lead, std::min(signal.size() - *lead, recording.size())), recording);
  if (!heard.delay || !heard.departures.empty() || !heard.resumed) return std::nullopt;
  return lead;
}

// A free TCP port on the loopback interface (free when asked; the program takes it soon after).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class AppAudio : public qm_win::testing::PulseDaemon {
 protected:
  void SetUp() override {
    PulseDaemon::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    work_ = fs::path(dir_) / "work";
    fs::create_directories(work_);
    find_devices();
  }

  void find_devices() {
    const std::string sinks = pactl("list sinks");
    const std::string sources = pactl("list sources");
    mic_feed_ = testing::device_with_description(sinks, "Microphone Feed").value_or("");
    mic_ = testing::device_with_description(sources, "Test Microphone").value_or("");
    cable_ = testing::device_with_description(sources, "CABLE Output").value_or("");
    ASSERT_FALSE(mic_feed_.empty() || mic_.empty() || cable_.empty()) << sinks << sources;
  }

  // `input`: the microphone's device name (empty: the default one).
  void write_settings(bool enabled, const std::string& quality, bool echo = false, const std::string& input = "") {
    std::ofstream(app_.config() / "settings.json")
        << "{\n  \"enabled\": " << (enabled ? "true" : "false")
        << ",\n  \"input\": " << (input.empty() ? "null" : "\"" + input + "\"") << ",\n  \"appsOutput\": null,\n"
        << "  \"quality\": \"" << quality << "\",\n  \"echo\": " << (echo ? "true" : "false")
        << ",\n  \"testAudio\": false,\n"
        << "  \"launchAtLogin\": false\n}\n";
  }

  void start_app() {
    app_.tutorial_seen();
    app_pid_ = app_.start({"--background"});
    ASSERT_TRUE(app_.started()) << app_.log_text();
  }

  // Starts the program with WebKit's remote inspector and connects to its page.
  void start_app_with_page(std::optional<testing::PageInspector>& page) {
    app_.tutorial_seen();
    std::string why;
    start_with_page({"--background"}, page, why);
    ASSERT_TRUE(page.has_value()) << why;
  }

  // How often the log holds `text`.
  std::size_t log_count(const std::string& text) const {
    const std::string lines = app_.log_text();
    std::size_t n = 0;
    for (auto at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++n;
    return n;
  }
  // Waits until the log holds `text` more than `before` times.
  bool logged(const std::string& text, std::size_t before = 0, std::chrono::milliseconds limit = 30s) const {
    return eventually([&] { return log_count(text) > before; }, limit);
  }

  pid_t record(const std::string& source, const std::string& name) {
    return spawn(testing::raw_client(true, source, work_ / name));
  }
  void stop(pid_t pid) {
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
    std::erase(children_, pid);
  }
  std::vector<float> recorded(const std::string& name) const { return testing::read_raw(work_ / name); }
  std::uintmax_t recorded_size(const std::string& name) const {
    std::error_code ignored;
    return fs::file_size(work_ / name, ignored);
  }

  // Plays the samples into the microphone and waits until they have been played.
  void play(const std::vector<float>& samples, const std::string& name = "played.raw") {
    testing::write_raw(work_ / name, samples);
    pid_t pid = spawn(testing::raw_client(false, mic_feed_, work_ / name));
    ASSERT_GT(pid, 0);
    const auto length = std::chrono::milliseconds(samples.size() * 1000 / kRate);
    int status = 0;
    ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, length + 60s)) << "pacat did not end";
    std::erase(children_, pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "pacat failed";
  }

  // Waits until a recording has grown by a second's worth after the playback ended: what the program
  // still held has reached it.
  void let_through(const std::string& name) {
    const auto at_end = recorded_size(name);
    EXPECT_TRUE(eventually([&] { return recorded_size(name) >= at_end + kRate * sizeof(float); }, 30s))
        << name << " stopped growing";
  }

  // An echo call at `quality`: the speakers' sound comes back into the microphone 60 ms later, as a room
  // brings it back; the program runs with echo cancellation on, a recorder on the cable. The recorder.
  pid_t start_echo_call(const std::string& quality) {
    EXPECT_FALSE(pactl("load-module module-loopback source=speakers.monitor sink=" + mic_feed_ +
                       " channels=1 latency_msec=60").empty());
    write_settings(true, quality, true);
    start_app();
    pid_t cable = record(cable_, "cable.raw");
    EXPECT_TRUE(logged("] Started: ")) << app_.log_text();
    return cable;
  }
  // After an echo call: it ran echo cancellation without a restart.
  void expect_echo_without_restart() const {
    const std::string log = app_.log_text();
    EXPECT_EQ(log_count("Restarting: "), 0u) << log;
    EXPECT_TRUE(app_.log_has("AEC3 levels while speaking")) << "echo cancellation did not run: " << log;
  }
  // The far end of an echo call: the recording from its middle on, at half the level.
  static std::vector<float> far_end_of(const std::vector<float>& speech, std::size_t samples) {
    std::vector<float> far_end;
    for (std::size_t k = speech.size() / 2; far_end.size() < samples; k = (k + 1) % speech.size())
      far_end.push_back(0.5f * speech[k]);
    return far_end;
  }
  // Where a recording's first sound is.
  static std::size_t first_sound(const std::vector<float>& got) {
    std::size_t onset = 0;
    while (onset < got.size() && got[onset] == 0.0f) ++onset;
    return onset;
  }

  // One burst through the program: with it waiting on standby, a recording client comes to the cable
  // and another to the microphone, a second of noise is played into the microphone once the program's
  // audio started, the clients go and the program returns to standby. Where the noise is found in each.
  struct Burst {
    qm_win::testing::SampleMatch heard;    // the microphone's recording
    qm_win::testing::SampleMatch carried;  // the cable's
    bool whole = false;                    // the microphone's recording holds it whole after its start
  };
  Burst burst_through_cable(const std::string& stem) {
    const auto burst = known_signal(kRate);
    const std::string cable_file = stem + ".raw", mic_file = stem + ".mic.raw";
    const std::size_t starts = log_count("] Started: ");
    const std::size_t standbys = log_count(kStandby);
    pid_t cable = record(cable_, cable_file);
    pid_t mic = record(mic_, mic_file);
    EXPECT_TRUE(logged("] Started: ", starts)) << app_.log_text();
    play(burst, stem + ".played.raw");
    let_through(cable_file);
    stop(cable);
    stop(mic);
    EXPECT_TRUE(logged(kStandby, standbys)) << app_.log_text();
    Burst out;
    const auto heard = recorded(mic_file), cable_samples = recorded(cable_file);
    qm_win::testing::SampleMatch ignored;
    out.whole = whole_after_start(burst, heard, ignored).has_value();
    out.heard = qm_win::testing::match_samples(burst, heard);
    out.carried = qm_win::testing::match_samples(burst, cable_samples);
    const auto loud = std::count_if(cable_samples.begin(), cable_samples.end(), [](float x) { return x != 0.0f; });
    std::printf("%s: microphone %s\ncable: %zu samples recorded, %td not zero: %s\n", stem.c_str(),
                out.heard.describe().c_str(), cable_samples.size(), loud, out.carried.describe().c_str());
    return out;
  }

  // Whether the audio is there: the noise comes out of the cable in place, all but a tenth of a second of
  // what the microphone's recording holds (whether every sample is, is the first test's question). What
  // the server lost before the microphone, the program cannot carry.
  static bool through(const Burst& b) {
    return b.heard.delay && b.carried.delay && b.carried.matched + kRate / 10 >= b.heard.matched;
  }
  // A burst the microphone got whole judges the program. One the server broke on the way to the
  // microphone, and that then came out with more missing, may have been broken further by the same
  // trouble on the way to the cable: it is played again, up to five times.
  Burst audio_through_cable(const std::string& name) {
    Burst b;
    for (int take = 1; take <= 5; ++take) {
      b = burst_through_cable(name + "-" + std::to_string(take));
      if (b.whole || through(b)) break;
    }
    return b;
  }

  // With a recording client on the cable and the program's session started: three seconds of speech played
  // into the microphone. The energy that reached the cable, relative to the speech's.
  double speech_through_cable() {
    const std::size_t starts = log_count("] Started: ");
    pid_t cable = record(cable_, "cable.raw");
    EXPECT_TRUE(logged("] Started: ", starts)) << app_.log_text();
    auto speech = qm_wav::testing::read_speech(qm_wav::testing::shared_recording("p232_001-009_noisy.wav"));
    EXPECT_GT(speech.size(), 3 * kRate);
    speech.resize(3 * kRate);
    play(speech);
    let_through("cable.raw");
    stop(cable);
    const double energy = qm_win::testing::energy(recorded("cable.raw"));
    const double played = qm_win::testing::energy(speech);
    std::printf("cable energy %.1f dB relative to the speech played\n", 10 * std::log10(energy / played + 1e-30));
    return energy / played;
  }

  // Starts the program with WebKit's remote inspector on a free port and connects to its page (left
  // empty, with `why` set, when either fails).
  void start_with_page(std::vector<std::string> args, std::optional<testing::PageInspector>& page, std::string& why) {
    const std::string address = "127.0.0.1:" + std::to_string(free_port());
    app_pid_ = app_.start(std::move(args), {{"WEBKIT_INSPECTOR_HTTP_SERVER", address}});
    if (!app_.started()) {
      why = "the program did not start: " + app_.log_text();
      return;
    }
    eventually([&] {
      page.reset();
      if (auto connected = testing::PageInspector::connect(address, why)) page.emplace(std::move(*connected));
      return page.has_value();
    }, 60s);
  }

  App app_;
  pid_t app_pid_ = 0;
  fs::path work_;
  std::string mic_feed_, mic_, cable_;
};

// (a) Noise suppression off: the cable carries the microphone's samples, every one, after one delay.
TEST_F(AppAudio, WithSuppressionOffTheCableCarriesTheMicrophoneSampleExactForAMinute) {
  write_settings(false, "standard");
  start_app();
  pid_t cable = record(cable_, "cable.raw");
  pid_t mic = record(mic_, "mic.raw");
  ASSERT_TRUE(logged("] Started: ")) << app_.log_text();
  EXPECT_TRUE(app_.log_has("Audio plan: original microphone")) << app_.log_text();

  const auto signal = known_signal(60 * kRate);
  play(signal);
  let_through("cable.raw");
  stop(cable);
  stop(mic);

  // The server loses the first few hundred samples of a playback into an idle sink; the signal is judged
  // from where the microphone delivered it.
  qm_win::testing::SampleMatch heard;
  const auto lost = whole_after_start(signal, recorded("mic.raw"), heard);
  std::printf("microphone: %s\n", heard.describe().c_str());
  ASSERT_TRUE(lost.has_value()) << "the microphone itself did not deliver the signal whole: " << heard.describe();
  const std::size_t lead = *lost;
  const std::span<const float> delivered = std::span<const float>(signal).subspan(lead);
  const auto carried = qm_win::testing::match_samples(delivered, recorded("cable.raw"));
  std::printf("cable, from sample %zu of the signal: %s\n", lead, carried.describe().c_str());
  RecordProperty("cable_departures", static_cast<int>(carried.departures.size()));
  EXPECT_TRUE(carried.delay && carried.departures.empty() && carried.resumed && carried.matched == delivered.size())
      << carried.describe();
}

// (b) Noise suppression on: the whole take is what the offline enhancer makes of what the microphone
// delivered.
class AppEnhancedAudio : public AppAudio, public ::testing::WithParamInterface<const char*> {};

std::unique_ptr<qm_core::Engine> engine_for(const std::string& quality) {
  auto kind = qm_core::parse_engine_kind(quality);
  EXPECT_TRUE(kind.has_value());
  auto built = qm_engine::build_engine(kind ? *kind : qm_core::EngineKind::Standard, qm_core::DeviceChoice::Cpu,
                                       qm_engine::models_dir(), false);
  if (!built) {
    ADD_FAILURE() << built.error();
    return nullptr;
  }
  return std::move(built->engine);
}

// The offline enhancer's output for `input` fed from a fresh engine, as long as the input.
std::vector<float> enhance_from(const std::string& quality, std::span<const float> input) {
  return qm_tools::enhance(qm_wav::Audio{double(kRate), std::vector<float>(input.begin(), input.end())}, engine_for(quality))
      .audio.samples;
}

// Sums of magnitudes over frames of `frame` samples: a coarse outline of a signal.
std::vector<double> outline(std::span<const float> x, std::size_t frame) {
  std::vector<double> out(x.size() / frame, 0.0);
  for (std::size_t i = 0; i < out.size() * frame; ++i) out[i / frame] += std::fabs(x[i]);
  return out;
}

// The runs of at least `least` zeros in x after `from`, as "at (length)" (the enhancer's output never
// holds such runs in speech: its quietest is the gate's floor).
std::string zero_runs(std::span<const float> x, std::size_t from, std::size_t least) {
  std::string text;
  for (std::size_t i = from; i < x.size();) {
    if (x[i] != 0.0f) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < x.size() && x[j] == 0.0f) ++j;
    if (j - i >= least && j < x.size()) text += " " + std::to_string(i) + " (" + std::to_string(j - i) + ")";
    i = j;
  }
  return text.empty() ? " none" : text;
}

// The shift d (within [from, to]) at which b[i + d] looks most like a[i] for i in [begin, end), by
// normalised correlation; only shifts that keep the whole stretch inside b count.
template <class T>
std::optional<std::ptrdiff_t> best_shift(std::span<const T> a, std::size_t begin, std::size_t end, std::span<const T> b,
                                         std::ptrdiff_t from, std::ptrdiff_t to) {
  const auto first = static_cast<std::ptrdiff_t>(begin), last = static_cast<std::ptrdiff_t>(end);
  from = std::max(from, -first);
  to = std::min(to, static_cast<std::ptrdiff_t>(b.size()) - last);
  double best = 0;
  std::optional<std::ptrdiff_t> at;
  for (std::ptrdiff_t d = from; d <= to; ++d) {
    double ab = 0, aa = 0, bb = 0;
    for (std::ptrdiff_t i = first; i < last; ++i) {
      ab += double(a[i]) * b[i + d];
      aa += double(a[i]) * a[i];
      bb += double(b[i + d]) * b[i + d];
    }
    const double score = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
    if (score > best) best = score, at = d;
  }
  return at;
}

// The enhancer's recurrent state never settles on silence: the output for the same speech differs with
// the length of the silence before it. So the session must start while the microphone delivers speech,
// and the offline run is fed the microphone's samples from the session's first one on.
TEST_P(AppEnhancedAudio, TheCableCarriesWhatTheOfflineEnhancerMakesOfTheMicrophone) {
  const std::string quality = GetParam();
  write_settings(true, quality);
  start_app();
  ASSERT_TRUE(logged(kStandby)) << app_.log_text();

  // Speech, then the same speech backwards (speech-like, but nowhere equal to the first half): the
  // playback lasts longer than the take needs and is stopped.
  auto speech = qm_wav::testing::read_speech(qm_wav::testing::shared_recording("p232_001-009_noisy.wav"));
  ASSERT_GT(speech.size(), 20 * kRate);
  std::vector<float> played = speech;
  played.insert(played.end(), speech.rbegin(), speech.rend());
  testing::write_raw(work_ / "played.raw", played);
  pid_t mic = record(mic_, "mic.raw");
  pid_t player = spawn(testing::raw_client(false, mic_feed_, work_ / "played.raw"));
  ASSERT_GT(player, 0);
  // The speech reaches the microphone, then a meeting application comes to the cable.
  const auto heard_something = [&] {
    const auto samples = recorded("mic.raw");
    return std::any_of(samples.begin(), samples.end(), [](float x) { return x != 0.0f; });
  };
  ASSERT_TRUE(eventually(heard_something, 60s)) << "the microphone delivered nothing";
  pid_t cable = record(cable_, "cable.raw");
  ASSERT_TRUE(logged("] Started: ")) << app_.log_text();
  EXPECT_TRUE(app_.log_has("Audio plan: noise suppression")) << app_.log_text();
  // Fifteen seconds and a half of the microphone after the session started, then the playback stops.
  const auto at_start = recorded_size("mic.raw");
  const auto enough = at_start + (15 * kRate + kRate / 2) * sizeof(float);
  EXPECT_TRUE(eventually([&] { return recorded_size("mic.raw") >= enough; }, 120s)) << "the microphone stalled";
  const bool still_playing = ::waitpid(player, nullptr, WNOHANG) == 0;
  stop(player);
  ASSERT_TRUE(still_playing) << "the playback ended before the take was long enough";
  // Two seconds more on the cable: the silence the cable gained on the way delays the take's end.
  let_through("cable.raw");
  let_through("cable.raw");
  stop(cable);
  stop(mic);

  const auto heard = recorded("mic.raw");
  const auto live = recorded("cable.raw");
  const auto nonzero = [](float x) { return x != 0.0f; };
  const auto first_heard = static_cast<std::size_t>(std::find_if(heard.begin(), heard.end(), nonzero) - heard.begin());
  const auto last_heard = static_cast<std::size_t>(heard.rend() - std::find_if(heard.rbegin(), heard.rend(), nonzero));
  const auto first_live = static_cast<std::size_t>(std::find_if(live.begin(), live.end(), nonzero) - live.begin());
  ASSERT_LT(first_live, live.size()) << "nothing came out of the cable";
  // The offline run is fed the microphone's recording: it must hold what was played whole, from where
  // the server let the playback in.
  const std::span<const float> sounding(heard.data() + first_heard, last_heard - first_heard);
  qm_win::testing::SampleMatch mic_whole;
  const auto lead = whole_after_start(played, sounding, mic_whole);
  std::printf("microphone, from sample %zu of the speech: %s\n", lead.value_or(0), mic_whole.describe().c_str());
  ASSERT_TRUE(lead.has_value()) << "the microphone's recording does not hold the speech whole: " << mic_whole.describe();

  // Where the session's first output (the cable's first sound) lies in an offline run from the
  // microphone's first sound: coarsely on outlines of 256 samples over the cable's first two seconds,
  // then sample by sample over its first half second. The session's first microphone sample is that
  // far after the microphone's first sound.
  const auto trial = enhance_from(quality, sounding);
  constexpr std::size_t kFrame = 256;
  const auto live_outline = outline(live, kFrame);
  const auto trial_outline = outline(trial, kFrame);
  const std::size_t opening = first_live / kFrame + 1;
  ASSERT_GT(live_outline.size(), opening + 2 * kRate / kFrame) << "the cable's recording is too short";
  const auto coarse = best_shift<double>(live_outline, opening, opening + 2 * kRate / kFrame, trial_outline,
                                         -static_cast<std::ptrdiff_t>(live_outline.size()),
                                         static_cast<std::ptrdiff_t>(trial_outline.size()));
  ASSERT_TRUE(coarse.has_value()) << "the cable's output is nowhere in the offline run";
  const auto shift = best_shift<float>(live, first_live, first_live + kRate / 2, trial,
                                       (*coarse - 2) * std::ptrdiff_t(kFrame), (*coarse + 2) * std::ptrdiff_t(kFrame));
  ASSERT_TRUE(shift.has_value()) << "the cable's output is nowhere in the offline run";
  const std::ptrdiff_t estimate = static_cast<std::ptrdiff_t>(first_heard + first_live) + *shift;

  // The estimate is off by what the cable lost or gained in its first half second: the samples around
  // it are tried, nearest first, until the offline run from one of them is found unchanged in the cable
  // a twentieth of a second in (later when the cable gained silence before it).
  constexpr std::ptrdiff_t kReach = kRate / 20;
  constexpr std::size_t kProbe = kRate / 20, kPattern = 64;
  std::atomic<std::ptrdiff_t> tried{0};
  std::atomic<bool> found_any{false};
  std::optional<std::ptrdiff_t> session_start;
  std::mutex found_lock;
  auto search = [&] {
    for (std::ptrdiff_t n; (n = tried.fetch_add(1)) <= 2 * kReach && !found_any;) {
      const std::ptrdiff_t p = estimate + (n % 2 ? (n + 1) / 2 : -n / 2);
      // The run goes on a tenth of a second past the probe: an output sample is made with the engine
      // block it falls in, which reaches past it.
      const std::size_t length = kProbe + kPattern + kRate / 10;
      if (p < 0 || static_cast<std::size_t>(p) + length > heard.size()) continue;
      const auto out = enhance_from(quality, std::span<const float>(heard).subspan(static_cast<std::size_t>(p), length));
      const auto due = static_cast<std::ptrdiff_t>(first_live + kProbe);
      if (qm_win::testing::find_pattern(std::span<const float>(out).subspan(kProbe, kPattern), live, due - kReach, due + kRate / 2, 0.0f)) {
        std::lock_guard lock(found_lock);
        session_start = p;
        found_any = true;
      }
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back(search);
  for (auto& w : workers) w.join();
  ASSERT_TRUE(session_start.has_value()) << "no offline run from within " << kReach << " samples of microphone sample "
                                         << estimate << " is found in the cable";
  const auto start = static_cast<std::size_t>(*session_start);
  ASSERT_GE(last_heard, start + 15 * kRate) << "the take is shorter than 15 s";

  // The whole take: from the session's first microphone sample to the microphone's last sound.
  const auto reference = enhance_from(quality, std::span<const float>(heard).subspan(start, last_heard - start));
  const auto carried = qm_win::testing::match_samples(reference, live);
  std::printf("%s, session from microphone sample %zu (%zu after its first sound), %zu samples judged; cable (%zu "
              "samples): %s\n",
              quality.c_str(), start, start - first_heard, reference.size(), live.size(), carried.describe().c_str());
  std::printf("runs of 32 zeros or more in the cable after its first sound, at (length):%s\n",
              zero_runs(live, first_live, 32).c_str());
  RecordProperty("cable_departures", static_cast<int>(carried.departures.size()));
  // The server may lose the start of the program's playback (as it does the microphone's); from there
  // on every sample is the offline run's.
  const auto lost = lost_at_start(carried);
  const std::size_t departed = carried.departures.size() - (lost.value_or(0) > 0 ? 1 : 0);
  EXPECT_TRUE(carried.delay && lost && departed == 0 && carried.resumed &&
              carried.matched + *lost == reference.size())
      << carried.describe();
}

INSTANTIATE_TEST_SUITE_P(Engines, AppEnhancedAudio, ::testing::Values("standard", "low-power"),
                         [](const auto& info) { return std::string(info.param) == "standard" ? "Standard" : "LowPower"; });

// (c) The page, in the program's own window, calls `get_state` and `list_devices` through the program
// and shows the server's devices; read through WebKit's remote inspector.
TEST_F(AppAudio, ThePageShowsTheServersDevicesAndTheStatusThroughTheProgram) {
  write_settings(true, "standard");
  std::optional<testing::PageInspector> page;
  std::string why;
  ASSERT_NO_FATAL_FAILURE(start_app_with_page(page));

  const auto shown = [&](const std::string& select, const std::string& name) {
    return eventually([&] {
      auto names = page->evaluate("[...document.querySelectorAll('#" + select + " option')].map((o) => o.textContent)", why);
      return names && names->find("\"" + name + "\"") != std::string::npos;
    }, 30s);
  };
  EXPECT_TRUE(shown("input", "Test Microphone")) << why;
  EXPECT_TRUE(shown("apps-output", "CABLE Input")) << why;

  // With a meeting application on the cable, the status names the devices in use.
  pid_t cable = record(cable_, "cable.raw");
  std::optional<std::string> state;
  EXPECT_TRUE(eventually([&] {
    state = page->evaluate("window.quellmark.invoke('get_state').then((s) => s.status)", why);
    return state && state->find("\"state\":\"on\"") != std::string::npos;
  }, 60s)) << (state ? *state : why);
  ASSERT_TRUE(state.has_value()) << why;
  std::printf("get_state's status: %s\n", state->c_str());
  EXPECT_NE(state->find("\"input\":\"Test Microphone\""), std::string::npos) << *state;
  EXPECT_NE(state->find("\"appsOutput\":\"CABLE Input\""), std::string::npos) << *state;
  EXPECT_NE(state->find("\"inCall\":true"), std::string::npos) << *state;
  stop(cable);
}

// The daemon can die when a client that handed it audio in shared memory leaves (every session the program
// ends, at each change): the program's connections hand over their audio through the socket. Through a call
// with echo cancellation on and sound on the speakers the daemon maps no shared memory of the program's. (The
// test's own recorder and players read the test program's settings, without shared memory, too.)
TEST_F(AppAudio, TheProgramHandsTheDaemonNoSharedMemory) {
  if (on_pipewire()) GTEST_SKIP() << "the PulseAudio daemon's own memory handling";
  const std::size_t before = daemon_shared_memory_mappings();
  ASSERT_GT(before, 0u) << "the daemon's maps were not read";
  testing::write_raw(work_ / "voice.raw", std::vector<float>(8 * kRate, 0.25f));
  pid_t mic = spawn(testing::raw_client(false, mic_feed_, work_ / "voice.raw"));
  ASSERT_GT(mic, 0);
  pid_t cable = start_echo_call("standard");
  if (HasFailure()) return;
  testing::write_raw(work_ / "far_end.raw", std::vector<float>(4 * kRate, 0.1f));
  pid_t speakers = spawn(testing::raw_client(false, "speakers", work_ / "far_end.raw"));
  ASSERT_GT(speakers, 0);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(daemon_shared_memory_mappings(), before);
  let_through("cable.raw");
  stop(cable);
}

// Speaker echo cancellation on, as it is by default, with the speakers' sound coming back into the
// microphone 60 ms later as a room brings it back. The call goes on while the speakers are quiet and
// while they play, without a restart and without a stretch of silence on the cable while the microphone
// speaks; once the speaker alone is left, the cable carries its echo at least 10 dB below what played.
TEST_F(AppAudio, WithEchoCancellationOnACallGoesOnAndTheSpeakersEchoIsRemoved) {
  pid_t cable = start_echo_call("low-power");
  if (HasFailure()) return;

  auto speech = qm_wav::testing::read_speech(qm_wav::testing::shared_recording("p232_001-009_noisy.wav"));
  ASSERT_GT(speech.size(), 5 * kRate);
  std::vector<float> voice;
  while (voice.size() < 20 * kRate) voice.insert(voice.end(), speech.begin(), speech.end());
  voice.resize(20 * kRate);
  // The far end: 15 s.
  const std::vector<float> far_end = far_end_of(speech, 15 * kRate);
  testing::write_raw(work_ / "voice.raw", voice);
  testing::write_raw(work_ / "far_end.raw", far_end);
  const auto start = std::chrono::steady_clock::now();
  pid_t mic = spawn(testing::raw_client(false, mic_feed_, work_ / "voice.raw"));
  ASSERT_GT(mic, 0);
  // The first half of the voice without sound from the speakers, the second half and 5 s after it with.
  std::this_thread::sleep_for(10s);
  const double far_end_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pid_t speakers = spawn(testing::raw_client(false, "speakers", work_ / "far_end.raw"));
  ASSERT_GT(speakers, 0);
  int status = 0;
  ASSERT_TRUE(eventually([&] { return ::waitpid(speakers, &status, WNOHANG) == speakers; }, 60s)) << "pacat did not end";
  std::erase(children_, speakers);
  let_through("cable.raw");
  stop(cable);

  expect_echo_without_restart();
  const auto got = recorded("cable.raw");
  const std::size_t onset = first_sound(got);
  ASSERT_GT(got.size(), onset + 24 * kRate) << "the cable carried too little of the call";
  // While the microphone speaks: no 50 ms of digital silence.
  const auto silence = qm_win::testing::longest_silence(std::span<const float>(got.data() + onset, 19 * kRate));
  EXPECT_LT(silence.length, kRate / 20) << "silence of " << silence.length << " samples at "
                                        << double(silence.at) / kRate << " s";
  // The speakers alone: from a second after the voice ended to a second before the far end ends.
  const auto at = [](double seconds) { return static_cast<std::size_t>(seconds * kRate); };
  const std::span<const float> alone(got.data() + onset + at(21), at(14 + far_end_at - 21));
  const std::span<const float> played(far_end.data() + at(21 - far_end_at), alone.size());
  const double level_db =
      10 * std::log10(qm_win::testing::energy(alone) / qm_win::testing::energy(played) + 1e-20);
  std::printf("the speakers' echo on the cable: %.1f dB relative to what they played\n", level_db);
  EXPECT_LT(level_db, -10.0);
}

// A call through five changes in a row (the quality twice, off and on again, another microphone), each
// made as the page makes it: the cable goes on carrying the voice, silent after each change for at most
// the new engine's start (the test's bound: 150 ms), with the window shown or not, echo cancellation on
// or off; no new session counts an underrun in its start (the health the page shows 1.5 s after the change).
struct ChangesCase {
  const char* name;
  bool window = false;
  bool echo = false;
};
void PrintTo(const ChangesCase& c, std::ostream* out) { *out << c.name; }

class AppCallThroughChanges : public AppAudio, public ::testing::WithParamInterface<ChangesCase> {};

TEST_P(AppCallThroughChanges, EachChangeSilencesTheCableForAtMostTheNewEnginesStart) {
  const ChangesCase& param = GetParam();
  // A second microphone hearing what the first one hears.
  ASSERT_FALSE(pactl("load-module module-remap-source source_name=mic2 master=" + mic_feed_ +
                     ".monitor format=float32le rate=48000 channels=1 " +
                     shell_quoted("source_properties=\"device.description='Second Microphone' device.form_factor=microphone\""))
                   .empty());
  write_settings(true, "standard", param.echo);
  app_.tutorial_seen();
  std::vector<std::string> args;
  if (!param.window) args.push_back("--background");
  std::optional<testing::PageInspector> page;
  std::string why;
  start_with_page(args, page, why);
  ASSERT_TRUE(page.has_value()) << why;

  // Speech into the microphone for as long as the call lasts.
  auto speech = qm_wav::testing::read_speech(qm_wav::testing::shared_recording("p232_001-009_noisy.wav"));
  ASSERT_GT(speech.size(), 5 * kRate);
  std::vector<float> voice;
  while (voice.size() < 60 * kRate) voice.insert(voice.end(), speech.begin(), speech.end());
  testing::write_raw(work_ / "voice.raw", voice);
  pid_t player = spawn(testing::raw_client(false, mic_feed_, work_ / "voice.raw"));
  ASSERT_GT(player, 0);
  pid_t cable = record(cable_, "cable.raw");
  // The server's own stalls, as a plain recording of the microphone sees them.
  testing::ServerGaps server_gaps(mic_);
  ASSERT_TRUE(logged("] Started: ")) << app_.log_text();
  std::this_thread::sleep_for(3s);

  struct Change {
    const char* what;
    bool enabled;
    const char* quality;
    const char* input;  // null: the default microphone
  };
  const Change changes[] = {
      {"quality low power", true, "low-power", nullptr},  {"quality standard", true, "standard", nullptr},
      {"turned off", false, "standard", nullptr},           {"turned on", true, "standard", nullptr},
      {"the second microphone", true, "standard", "mic2"},
  };
  std::vector<std::size_t> at;  // where on the cable each change was made
  std::vector<testing::ServerGaps::Clock::time_point> made;  // and when
  std::vector<double> start_underrun_ms(std::size(changes), 0.0), underrun_ms(std::size(changes), 0.0);
  // The underrun the page shows for the running session (absent while it shows none).
  const auto shown_underrun = [&](const char* when) {
    std::optional<double> ms;
    if (auto health = page->evaluate("window.quellmark.invoke('get_state').then((s) => JSON.stringify(s.status.health))", why)) {
      const auto key = health->find("underrunMs");
      if (key != std::string::npos) ms = std::atof(health->c_str() + health->find(':', key) + 1);
      std::printf("%s: health %s\n", when, health->c_str());
    }
    return ms;
  };
  (void)shown_underrun("before the changes");
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    const Change& c = changes[i];
    const std::string settings = std::string("{enabled: ") + (c.enabled ? "true" : "false") + ", input: " +
                                 (c.input ? "'" + std::string(c.input) + "'" : "null") +
                                 ", appsOutput: null, quality: '" + c.quality + "', echo: " +
                                 (param.echo ? "true" : "false") + ", testAudio: false, launchAtLogin: false}";
    const std::size_t starts = log_count("] Started: ");
    at.push_back(recorded_size("cable.raw") / sizeof(float));
    made.push_back(testing::ServerGaps::Clock::now());
    ASSERT_TRUE(page->evaluate("window.quellmark.invoke('set_settings', {settings: " + settings + "}).then(() => 'ok')",
                               why).has_value())
        << why;
    ASSERT_TRUE(logged("] Started: ", starts)) << c.what << ": " << app_.log_text();
    // What the page shows of the new session's health once the controller has published it at least once
    // (once a second): the underrun of its start, which the change costs.
    std::this_thread::sleep_for(1500ms);
    start_underrun_ms[i] = shown_underrun((std::string("1.5 s after ") + c.what).c_str()).value_or(0.0);
    std::this_thread::sleep_for(1500ms);
    underrun_ms[i] = shown_underrun((std::string("3 s after ") + c.what).c_str()).value_or(0.0);
  }
  at.push_back(recorded_size("cable.raw") / sizeof(float));
  stop(cable);
  stop(player);

  const auto got = recorded("cable.raw");
  const std::size_t onset = static_cast<std::size_t>(
      std::find_if(got.begin(), got.end(), [](float x) { return x != 0.0f; }) - got.begin());
  ASSERT_LT(onset + kRate, at.front()) << "the cable carried nothing before the first change";
  EXPECT_EQ(log_count("Restarting: "), 0u) << app_.log_text();
  // The longest the server left a plain recording of the microphone waiting in the 1.5 s after each
  // change, and as it usually does: the least of those and of the seconds before the first change. (On
  // PipeWire its graph hands on a whole period at a time, up to 21 ms apart; on the daemon 10 ms pieces.)
  std::vector<double> server_wait_ms;
  for (const auto when : made) server_wait_ms.push_back(server_gaps.longest_ms(when, when + 1500ms));
  const double usual_wait_ms =
      std::min(server_gaps.longest_ms(made.front() - 2500ms, made.front()), std::ranges::min(server_wait_ms));
  std::printf("the server usually kept a recording waiting up to %.1f ms\n", usual_wait_ms);
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    // The second after the change: what the change costs (a stall of the machine later on is no part of it).
    const std::size_t from = std::max(at[i], onset), to = std::min({at[i] + kRate, at[i + 1], got.size()});
    ASSERT_LT(from, to) << changes[i].what;
    const auto silence = qm_win::testing::longest_silence(std::span<const float>(got.data() + from, to - from));
    const double ms = double(silence.length) * 1000.0 / kRate;
    std::printf("%s: longest silence on the cable %.1f ms, %.3f s after the change; underrun at its start %.1f ms\n",
                changes[i].what, ms, double(silence.at) / kRate, start_underrun_ms[i]);
    std::printf("  underrun 3 s after the change %.1f ms\n", underrun_ms[i]);
    // A stall of the server itself in these seconds holds the program's audio back as it holds the plain
    // recording's: the program answers for what comes on top of it.
    const double stalled_ms = server_wait_ms[i] - usual_wait_ms;
    std::printf("  the server kept a recording waiting up to %.1f ms in the 1.5 s after the change\n",
                server_wait_ms[i]);
    RecordProperty(std::string("silence_ms_") + std::to_string(i), static_cast<int>(ms));
    RecordProperty(std::string("server_stalled_ms_") + std::to_string(i), static_cast<int>(stalled_ms));
    EXPECT_LE(ms, 150.0 + stalled_ms) << changes[i].what;
    // The new session plays its audio as it comes from its start: no silence padded in for want of it,
    // unless the server stalled for longer than the new session had in hand. (Later on, a stall of the
    // whole machine may still cost a running call a pad: that is reported.)
    RecordProperty(std::string("start_underrun_ms_") + std::to_string(i), static_cast<int>(start_underrun_ms[i]));
    RecordProperty(std::string("underrun_ms_") + std::to_string(i), static_cast<int>(underrun_ms[i]));
    EXPECT_LE(start_underrun_ms[i], stalled_ms) << changes[i].what;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AppCallThroughChanges,
                         ::testing::Values(ChangesCase{"Background", false, false},
                                           ChangesCase{"BackgroundEcho", false, true},
                                           ChangesCase{"Window", true, false},
                                           ChangesCase{"WindowEcho", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The microphone chosen in the settings runs on a clock of its own, a thousand parts per million faster or
// slower than the cable's (a pipe source fed by a writer pacing itself off the system clock, which the cable's
// null sink runs on), suppression off: over a minute the delay from the microphone to the cable stays within
// 5 ms of where it stood once the call had settled, with no click lost and no restart. Unmatched, the delay
// would move by 60 ms in the minute, and the slower microphone's call would be padded with silence.
class AppClocksApart : public AppAudio, public ::testing::WithParamInterface<double> {};

TEST_P(AppClocksApart, AMicrophoneOnItsOwnClockKeepsItsDelayForAMinute) {
  if (on_pipewire()) GTEST_SKIP() << "the pipe source does not stand for a microphone on its own clock on PipeWire's graph";
  const fs::path fifo = work_ / "drift.fifo";
  ASSERT_FALSE(pactl("load-module " + qm_win::testing::drift_source_arguments(fifo.string())).empty());
  write_settings(false, "standard", false, "driftmic");
  start_app();
  pid_t cable = record(cable_, "drift.raw");
  ASSERT_TRUE(logged("] Started: ")) << app_.log_text();
  std::this_thread::sleep_for(300ms);

  const qm_win::testing::DriftClicks take{.ppm = GetParam()};
  const std::size_t clicks = qm_win::testing::write_drifting_clicks(fifo.string(), take, [] {});
  std::this_thread::sleep_for(300ms);
  stop(cable);

  const auto found = qm_win::testing::click_delays(recorded("drift.raw"), clicks, take);
  std::printf("%s\n", found.describe(take.ppm).c_str());
  ASSERT_GE(found.delays.size(), 8u) << "the clicks never reached the cable: " << app_.log_text();
  EXPECT_EQ(found.missing, 0u) << "clicks lost on the way";
  EXPECT_LE(found.worst, 240.0) << "the delay moved by " << found.worst / 48.0 << " ms";
  EXPECT_EQ(log_count("Restarting: "), 0u) << app_.log_text();
}

INSTANTIATE_TEST_SUITE_P(Clocks, AppClocksApart, ::testing::Values(1000.0, -1000.0),
                         [](const auto& info) { return std::string(info.param > 0 ? "Faster" : "Slower"); });

// The speakers' sink suspended for a moment during an echo call (any loss of the speakers' monitor
// looks alike): their reference is silence for that while, not a stopped capture. For suspensions of
// 0.2, 0.5 and 2 s while the microphone speaks and the far end plays: no restart, no digital silence on
// the cable (the microphone never stopped), and from a second after each suspension ended the far end's
// echo is again at least 10 dB below what played. Each suspension has a stretch of 7 s: the voice for 4 s
// (suspended from its second 2), then the far end alone for 3 s. (The engine and the echo canceller may
// leave a few tens of milliseconds of exact zeros in a pause of the voice; a stopped call leaves seconds.)
TEST_F(AppAudio, WithEchoCancellationOnACallGoesOnThroughSuspendedSpeakers) {
  pid_t cable = start_echo_call("standard");
  if (HasFailure()) return;

  const auto speech = qm_wav::testing::read_speech(qm_wav::testing::shared_recording("p232_001-009_noisy.wav"));
  ASSERT_GT(speech.size(), 5 * kRate);
  const std::vector<double> suspensions = {0.2, 0.5, 2.0};
  constexpr double kStretch = 7.0, kVoice = 4.0, kSuspendAt = 2.0;
  const auto at = [](double seconds) { return static_cast<std::size_t>(seconds * kRate); };
  std::vector<float> voice(at(kStretch * static_cast<double>(suspensions.size())), 0.0f);
  for (std::size_t k = 0; k < suspensions.size(); ++k)
    for (std::size_t i = 0; i < at(kVoice); ++i) voice[at(kStretch * static_cast<double>(k)) + i] = speech[(at(3.0 * k) + i) % speech.size()];
  const std::vector<float> far_end = far_end_of(speech, voice.size() + at(5.0));
  testing::write_raw(work_ / "voice.raw", voice);
  testing::write_raw(work_ / "far_end.raw", far_end);

  pid_t mic = spawn(testing::raw_client(false, mic_feed_, work_ / "voice.raw"));
  pid_t speakers = spawn(testing::raw_client(false, "speakers", work_ / "far_end.raw"));
  ASSERT_GT(mic, 0);
  ASSERT_GT(speakers, 0);
  const auto start = std::chrono::steady_clock::now();
  const auto since_start = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  std::vector<std::pair<double, double>> suspended;  // from, to: seconds after the start
  for (std::size_t k = 0; k < suspensions.size(); ++k) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(kStretch * static_cast<double>(k) + kSuspendAt));
    const double from = since_start();
    pactl("suspend-sink speakers 1");
    std::this_thread::sleep_until(start + std::chrono::duration<double>(from + suspensions[k]));
    pactl("suspend-sink speakers 0");
    suspended.emplace_back(from, since_start());
  }
  int status = 0;
  ASSERT_TRUE(eventually([&] { return ::waitpid(mic, &status, WNOHANG) == mic; }, 60s)) << "pacat did not end";
  std::erase(children_, mic);
  stop(speakers);
  let_through("cable.raw");
  stop(cable);

  expect_echo_without_restart();
  const auto got = recorded("cable.raw");
  // The cable's first sound is the voice's start (both players started together; the echo comes later).
  const std::size_t onset = first_sound(got);
  ASSERT_GT(got.size(), onset + voice.size()) << "the cable carried too little of the call";
  double far_energy = 0.0;
  for (float x : far_end) far_energy += static_cast<double>(x) * x;
  far_energy /= static_cast<double>(far_end.size());
  for (std::size_t k = 0; k < suspensions.size(); ++k) {
    const double stretch = kStretch * static_cast<double>(k);
    const auto [from, to] = suspended[k];
    // While the voice speaks, the suspension within it: no 100 ms of digital silence.
    const auto silence = qm_win::testing::longest_silence(
        std::span<const float>(got.data() + onset + at(stretch + 0.2), at(kVoice - 0.4)));
    // The far end alone, from a second after the suspension (and the voice) ended.
    const double echo_from = std::max(to, stretch + kVoice) + 1.0, echo_to = stretch + kStretch - 0.2;
    const std::span<const float> alone(got.data() + onset + at(echo_from), at(echo_to - echo_from));
    const double level_db =
        10 * std::log10(qm_win::testing::energy(alone) / static_cast<double>(alone.size()) / far_energy + 1e-20);
    std::printf("suspended %.2f s (%.2f to %.2f s): longest silence on the cable %.1f ms at %.2f s; echo from %.1f s "
                "after: %.1f dB relative to what played\n",
                to - from, from, to, 1000.0 * static_cast<double>(silence.length) / kRate,
                stretch + 0.2 + static_cast<double>(silence.at) / kRate, echo_from - to, level_db);
    EXPECT_LT(silence.length, kRate / 10) << "suspension of " << suspensions[k] << " s: silence of " << silence.length
                                           << " samples at " << stretch + 0.2 + double(silence.at) / kRate << " s";
    EXPECT_LT(level_db, -10.0) << "suspension of " << suspensions[k] << " s";
  }
}

// With echo cancellation on, a microphone chunk often waits for its reference and the reference chunk runs
// the engine on it: the processing time the page shows counts that work, so no second of a call with
// speech reads 0.
TEST_F(AppAudio, WithEchoCancellationEverySecondOfACallShowsItsProcessingTime) {
  write_settings(true, "standard", true);
  std::optional<testing::PageInspector> page;
  std::string why;
  ASSERT_NO_FATAL_FAILURE(start_app_with_page(page));
  pid_t cable = record(cable_, "cable.raw");
  ASSERT_TRUE(logged("] Started: ")) << app_.log_text();

  auto speech = qm_wav::testing::read_speech(qm_wav::testing::shared_recording("p232_001-009_noisy.wav"));
  std::vector<float> voice;
  while (voice.size() < 14 * kRate) voice.insert(voice.end(), speech.begin(), speech.end());
  voice.resize(14 * kRate);
  testing::write_raw(work_ / "voice.raw", voice);
  pid_t mic = spawn(testing::raw_client(false, mic_feed_, work_ / "voice.raw"));
  ASSERT_GT(mic, 0);
  std::this_thread::sleep_for(2s);
  // Twelve health readings, one a second, while the microphone speaks.
  std::vector<std::string> readings;
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(1s);
    // What the settings view's diagnostics show, "{avg} ms avg, {max} ms max per 10 ms".
    auto avg = page->evaluate("document.getElementById('d-processing').textContent", why);
    readings.push_back(avg ? *avg : "(" + why + ")");
  }
  stop(cable);
  std::string shown;
  for (const auto& r : readings) shown += r + " ";
  std::printf("the page's processing time, each second: %s\n", shown.c_str());
  // Each reading is {"value":"<text>"}; a second that counted no work reads "0.00 ms avg".
  EXPECT_EQ(std::ranges::count_if(readings, [](const std::string& r) {
              return r.find("\"value\":\"0.00 ms avg") != std::string::npos || r.find(" ms avg") == std::string::npos;
            }),
            0)
      << shown;
  EXPECT_EQ(log_count("Restarting: "), 0u) << app_.log_text();
}

// No server answers at start: the program runs, says the sound server is not running, and takes the
// server once it is there.
TEST_F(AppAudio, WithoutAServerItWaitsForAMicrophoneAndTakesTheServerWhenItAppears) {
  stop_daemon();
  write_settings(true, "standard");
  std::optional<testing::PageInspector> page;
  ASSERT_NO_FATAL_FAILURE(start_app_with_page(page));
  ASSERT_TRUE(logged("INFO  [Quellmark::controller] Audio plan: no microphone")) << app_.log_text();
  // The page names the cause: the sound server, not a missing microphone.
  std::string why;
  std::optional<std::string> error;
  EXPECT_TRUE(eventually([&] {
    error = page->evaluate("document.getElementById('error').textContent", why);
    return error && error->find("the sound server is not running") != std::string::npos;
  }, 30s)) << (error ? *error : why);
  EXPECT_FALSE(app_.wait(app_pid_, 0ms).has_value()) << "the program ended";

  start_daemon();
  // The same devices, now that the server is there: enabled with nobody on the cable is standby.
  ASSERT_TRUE(logged(kStandby)) << app_.log_text();
  // Noise suppression runs: speech goes through and reaches the cable.
  EXPECT_GT(speech_through_cable(), 0.01) << "hardly anything reached the cable";
}

// (d) The microphone unplugged and plugged back, and the server restarted: the audio comes back on its
// own.
TEST_F(AppAudio, AfterTheMicrophoneIsPluggedBackAndTheServerRestartsTheAudioComesBack) {
  write_settings(false, "standard");
  start_app();
  const auto first = audio_through_cable("before");
  EXPECT_TRUE(through(first)) << "before: " << first.carried.describe();

  // Unplugged: the microphone's module goes, and comes back with the same arguments.
  std::string module_line;
  {
    std::istringstream modules(pactl("list short modules"));
    for (std::string line; std::getline(modules, line);)
      if (line.find("source_name=" + mic_ + " ") != std::string::npos) module_line = line;
  }
  ASSERT_FALSE(module_line.empty()) << "the microphone's module is not listed";
  const std::size_t tab = module_line.find('\t');
  const std::size_t tab2 = module_line.find('\t', tab + 1);
  const std::string module = module_line.substr(tab + 1, tab2 - tab - 1);
  const std::string args = module_line.substr(tab2 + 1);
  const std::size_t idles = log_count("Audio plan: idle");
  pactl("unload-module " + module_line.substr(0, tab));
  ASSERT_TRUE(logged("Audio plan: idle", idles)) << app_.log_text();
  ASSERT_FALSE(pactl("load-module " + module + " " + shell_quoted(args)).empty());
  const auto replugged = audio_through_cable("replugged");
  EXPECT_TRUE(through(replugged)) << "after replugging: " << replugged.carried.describe();

  // The server restarts.
  stop_daemon();
  start_daemon();
  const auto restarted = audio_through_cable("restarted");
  EXPECT_TRUE(through(restarted)) << "after the restart: " << restarted.carried.describe();
  EXPECT_FALSE(app_.wait(app_pid_, 0ms).has_value()) << "the program ended";
}

// (e) The installed copy (make install into a temporary prefix), run with the source tree, the build tree,
// the shared models and the builder's caches hidden: each engine starts from the copy's own files and
// carries speech to the cable.
class InstalledCopyAudio : public AppAudio, public ::testing::WithParamInterface<const char*> {};

TEST_P(InstalledCopyAudio, TheEngineStartsFromTheCopysOwnFilesAndCarriesSpeechToTheCable) {
  const std::string quality = GetParam();
  testing::InstalledCopy copy(app_.root() / "installed");
  ASSERT_TRUE(copy.install()) << testing::read_text(copy.install_log());
  app_.set_command(copy.hidden_command());
  write_settings(true, quality);
  start_app();
  ASSERT_TRUE(logged(kStandby)) << app_.log_text();
  EXPECT_GT(speech_through_cable(), 0.01) << "hardly anything reached the cable";
  const std::string label = quality == "standard" ? "] Started: Standard (fastenhancer_b" : "] Started: Low power (DTLN";
  EXPECT_TRUE(app_.log_has(label)) << app_.log_text();
  EXPECT_TRUE(app_.log_has("Audio plan: noise suppression")) << app_.log_text();
  EXPECT_FALSE(app_.log_has("ERROR")) << app_.log_text();
}

INSTANTIATE_TEST_SUITE_P(Engines, InstalledCopyAudio, ::testing::Values("standard", "low-power"),
                         [](const auto& info) { return std::string(info.param) == "standard" ? "Standard" : "LowPower"; });

}  // namespace
}  // namespace qm_app
